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
BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$BENCH_ROOT/build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$BENCH_ROOT/$BUILD_DIR" ;; esac
CLUSTER_DIR="$(mktemp -d /tmp/flights-bench-cluster.XXXXXX)"
CLUSTER_BINARY="$BUILD_DIR/flight_booking"
CLUSTER_INSTANCE_CPUSETS="${BENCH_INSTANCE_CPUSETS:-0-1 2-3}"
CLUSTER_NODE_CPUSETS="${BENCH_NODE_CPUSETS:-4 5 6}"
CLUSTER_ENGINE_CPUS="${BENCH_ENGINE_CPUS:-7-9}"
export BUILD_DIR CLUSTER_DIR CLUSTER_BINARY CLUSTER_INSTANCE_CPUSETS CLUSTER_NODE_CPUSETS CLUSTER_ENGINE_CPUS
# shellcheck source=scripts/cluster.sh source-path=SCRIPTDIR/..
source "$BENCH_ROOT/scripts/cluster.sh"

SECONDS_EACH="${BENCH_SECONDS:-10}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
THREADS="${BENCH_THREADS:-4}"
INSTANCES="${BENCH_INSTANCES:-2}"
WRK_CPUS="${BENCH_WRK_CPUS:-10-13}"
FLIGHTS=10000
RESULTS="$ROOT/bench/results/standbys-$(date +%Y%m%d-%H%M%S)"
CTL="$ROOT/scripts/cluster.sh"

cleanup() {
  local status=$? n
  if [ "$status" -ne 0 ]; then
    for n in "${NODES[@]}"; do tail -n 5 "$(node_dir "$n")"/log/patroni.log >&2 || true; done
    curl -s "http://127.0.0.1:$(node_rest_port 1)/cluster" >&2 || true
  fi
  "$CTL" down || true
  rm -rf "$CLUSTER_DIR"
}

service_sql() {
  local n
  n="$(leader_node)"
  as_pg psql -h "$(node_dir "$n")" -p "$(node_pg_port "$n")" -U postgres -d "$CLUSTER_DB_NAME" \
    -v ON_ERROR_STOP=1 -qAtc "$1"
}

seed() {
  service_sql "INSERT INTO flights (created_at, updated_at, airline, \"from\", \"to\", price, seats_available)
    SELECT now(), now(), 'B', 'AMS', 'JFK', 100 + g, 100 FROM generate_series(1, $FLIGHTS) AS g;
    ANALYZE flights;"
  export FLIGHT_IDS="$FLIGHTS" PAGE_FLIGHTS="$FLIGHTS" PAGE_LIMIT=100
}

# cpu_busy LIST: "busy total" jiffies of the CPUs of the taskset list LIST.
cpu_busy() {
  "$SYS_PYTHON" - "$1" <<'PY'
import sys
cpus = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    cpus.update(range(int(a), int(b or a) + 1))
busy = total = 0
for line in open("/proc/stat"):
    name, *fields = line.split()
    if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
        values = list(map(int, fields[:8]))
        total += sum(values)
        busy += sum(values) - values[3] - values[4]
print(busy, total)
PY
}

# node_busy BEFORE AFTER: the share of its CPUs a node's set was busy in between, "0.97".
node_busy() { awk -v b="$1" -v a="$2" 'BEGIN { split(b, x, " "); split(a, y, " "); t = y[2] - x[2]; printf "%.2f", (t > 0 ? (y[1] - x[1]) / t : 0) }'; }

# wrk_run NAME PATH SCRIPT: a 2 s warm-up, then the figure into NAME.txt and each node's role
# and busy share into NAME.cpu.
wrk_run() {
  local name="$1" url="http://127.0.0.1:$HTTP_PORT$2" n before=() line=""
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d2s -s "$3" "$url" >/dev/null
  for n in "${NODES[@]}"; do before[n]="$(cpu_busy "$(node_cpus "$n")")"; done
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_EACH}s" --latency -s "$3" "$url" >"$RESULTS/$name.txt"
  for n in "${NODES[@]}"; do
    line+="pg$n($(node_role "$n"))=$(node_busy "${before[n]}" "$(cpu_busy "$(node_cpus "$n")")") "
  done
  echo "$line$(cut -d' ' -f1 /proc/loadavg)" >"$RESULTS/$name.cpu"
  if grep -qE 'Non-2xx|Socket errors' "$RESULTS/$name.txt"; then
    echo "warning: $name had errors:" >&2
    grep -E 'Non-2xx|Socket errors' "$RESULTS/$name.txt" >&2
  fi
}

rps() { awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$RESULTS/$1.txt"; }

measure() {
  echo "== $1 standby(s)"
  wrk_run "by_id_$1" / "$ROOT/bench/lua/by_id.lua"
  wrk_run "page_$1" /flights/ "$ROOT/bench/lua/pages.lua"
}

summary() {
  local route k
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure; wrk -t$THREADS -c$CONNECTIONS on CPUs $WRK_CPUS)"
    echo "$INSTANCES instances on CPUs $CLUSTER_INSTANCE_CPUSETS; nodes on $CLUSTER_NODE_CPUSETS; HAProxy, PgBouncer, etcd on $CLUSTER_ENGINE_CPUS"
    printf '%-22s %9s %10s %8s  %s\n' route standbys "req/s" "vs K=1" "nodes busy, load"
    for route in by_id page; do
      for k in 1 2; do
        printf '%-22s %9s %10s %8s  %s\n' \
          "$([ "$route" = by_id ] && echo "GET /flights/:id" || echo "GET /flights/ (100)")" "$k" \
          "$(rps "${route}_$k")" \
          "$(awk -v a="$(rps "${route}_$k")" -v b="$(rps "${route}_1")" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
          "$(cat "$RESULTS/${route}_$k.cpu")"
      done
    done
  } | tee "$RESULTS/summary.txt"
}

bench_main() {
  install_packages wrk curl
  [ -x "$CLUSTER_BINARY" ] || die "build the service first: no $CLUSTER_BINARY"
  mkdir -p "$RESULTS"
  trap cleanup EXIT
  "$CTL" up "$INSTANCES" --standbys 1
  load_env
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
