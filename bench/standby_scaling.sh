#!/usr/bin/env bash
# Catalogue reads (GET /flights/:id and a page of 100 flights) through HAProxy on :8080 with one
# hot standby, then with two, behind `scripts/cluster.sh up N --standbys K`: each PostgreSQL
# node on a CPU set of its own (small, so that the standby is the bound), the instances, the
# other engines and wrk on sets of theirs; all in one run on a cluster of its own in a temporary
# directory. Beside each figure: how busy each node's CPUs were and the load average.
#
# Run it as root in a network namespace of its own (the cluster listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && BUILD_DIR=build bench/standby_scaling.sh'
# Knobs: BUILD_DIR, BENCH_SECONDS (10 per figure), BENCH_CONNECTIONS (64), BENCH_THREADS (4),
# BENCH_INSTANCES (2), BENCH_INSTANCE_CPUSETS ("0-1 2-3"), BENCH_NODE_CPUSETS ("4 5 6"),
# BENCH_ENGINE_CPUS (7-9), BENCH_WRK_CPUS (10-13).
export CLUSTER_INSTANCE_CPUSETS="${BENCH_INSTANCE_CPUSETS:-0-1 2-3}" CLUSTER_NODE_CPUSETS="${BENCH_NODE_CPUSETS:-4 5 6}" \
  CLUSTER_ENGINE_CPUS="${BENCH_ENGINE_CPUS:-7-9}"
WRK_CPUS="${BENCH_WRK_CPUS:-10-13}"
# shellcheck source=bench/lib/cluster_common.sh source-path=SCRIPTDIR/..
source "$(dirname "${BASH_SOURCE[0]}")/lib/cluster_common.sh"

INSTANCES="${BENCH_INSTANCES:-2}"
FLIGHTS=10000
RESULTS="$ROOT/bench/results/standbys-$(date +%Y%m%d-%H%M%S)"

seed() {
  insert_flights "$FLIGHTS" 100
  export FLIGHT_IDS="$FLIGHTS" PAGE_FLIGHTS="$FLIGHTS" PAGE_LIMIT=100
}

# node_busy BEFORE AFTER: the share of its CPUs a node's set was busy in between, "0.97".
node_busy() { awk -v b="$1" -v a="$2" 'BEGIN { split(b, x, " "); split(a, y, " "); t = y[2] - x[2]; printf "%.2f", (t > 0 ? (y[1] - x[1]) / t : 0) }'; }

# wrk_run NAME PATH SCRIPT: a 2 s warm-up, then the figure into NAME.txt and each node's role
# and busy share into NAME.cpu.
wrk_run() {
  local name="$1" url="http://127.0.0.1:$HTTP_PORT$2" n before=() line=""
  wrk_warm "$url" -s "$3"
  for n in "${NODES[@]}"; do before[n]="$(cpu_busy "$(node_cpus "$n")")"; done
  wrk_figure "$name" "$url" -s "$3"
  for n in "${NODES[@]}"; do
    line+="pg$n($(node_role "$n"))=$(node_busy "${before[n]}" "$(cpu_busy "$(node_cpus "$n")")") "
  done
  echo "$line$(cut -d' ' -f1 /proc/loadavg)" >"$RESULTS/$name.cpu"
}

measure() {
  echo "== $1 standby(s)"
  wrk_run "by_id_$1" / "$ROOT/bench/lua/by_id.lua"
  wrk_run "page_$1" /flights/ "$ROOT/bench/lua/pages.lua"
}

summary() {
  local route k
  {
    echo
    summary_title " on CPUs $WRK_CPUS"
    echo "$INSTANCES instances on CPUs $CLUSTER_INSTANCE_CPUSETS; nodes on $CLUSTER_NODE_CPUSETS; HAProxy, PgBouncer, etcd on $CLUSTER_ENGINE_CPUS"
    printf '%-22s %9s %10s %8s  %s\n' route standbys "req/s" "vs K=1" "nodes busy, load"
    for route in by_id page; do
      for k in 1 2; do
        printf '%-22s %9s %10s %8s  %s\n' \
          "$(route_name "$route")" "$k" "$(rps "${route}_$k")" "$(times_of "$(rps "${route}_$k")" "$(rps "${route}_1")")" \
          "$(cat "$RESULTS/${route}_$k.cpu")"
      done
    done
  } | tee "$RESULTS/summary.txt"
}

bench_main() {
  begin_cluster_bench "$INSTANCES" --standbys 1
  seed
  measure 1
  standbys_set 2
  "$CTL" up "$INSTANCES" --standbys 2
  "$CTL" await
  # The instances' readers open again onto both standbys.
  "$CTL" instances restart
  measure 2
  summary
}

bench_main "$@"
