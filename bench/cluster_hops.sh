#!/usr/bin/env bash
# Where one instance's lookups (GET /flights/:id) and bookings (POST /bookings/) lose speed on
# their way through the cluster of scripts/cluster.sh: the same pinned instance, reached
# through HAProxy on :8080, with its connections taken past one hop after another:
#   cluster       as cluster.sh sets it: writes through PgBouncer, reads through HAProxy's
#                 standby listener, prepared statements off
#   no_pooler     writes through HAProxy's primary listener instead of PgBouncer
#   prepared      no_pooler with prepared statements on (nothing pools the sessions)
#   direct        prepared, straight on the leader's and the standby's own sockets
# all in one run on a cluster of its own in a temporary directory, with the instance, the
# engines and wrk on CPU sets of their own; the cores HAProxy, PgBouncer and PostgreSQL took
# beside each figure.
#
# Run it as root in a network namespace of its own (the cluster listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && BUILD_DIR=build bench/cluster_hops.sh'
# Knobs: BUILD_DIR, BENCH_SECONDS (10 per figure), BENCH_CONNECTIONS (64), BENCH_THREADS (4),
# BENCH_INSTANCE_CPUSETS ("0-1"), BENCH_ENGINE_CPUS (8-10), BENCH_WRK_CPUS (11-14),
# BENCH_WAYS ("cluster no_pooler prepared direct").
export CLUSTER_INSTANCE_CPUSETS="${BENCH_INSTANCE_CPUSETS:-0-1}" CLUSTER_ENGINE_CPUS="${BENCH_ENGINE_CPUS:-8-10}"
WRK_CPUS="${BENCH_WRK_CPUS:-11-14}"
# shellcheck source=bench/lib/cluster_common.sh source-path=SCRIPTDIR/..
source "$(dirname "${BASH_SOURCE[0]}")/lib/cluster_common.sh"

read -r -a WAYS <<<"${BENCH_WAYS:-cluster no_pooler prepared direct}"
FLIGHTS=1000
RESULTS="$ROOT/bench/results/hops-$(date +%Y%m%d-%H%M%S)"

# way_env WAY: the settings that take the instance's connections past the hops WAY skips.
way_env() {
  local leader standby
  leader="$(leader_node)" standby="$(standby_node)"
  case "$1" in
    cluster) ;;
    no_pooler) printf 'DB_HOST=%s\nDB_PORT=%s\n' "$PRIMARY_SOCKET_DIR" "$PRIMARY_PORT" ;;
    prepared) printf 'DB_HOST=%s\nDB_PORT=%s\nDB_PREPARED_STATEMENTS=on\n' "$PRIMARY_SOCKET_DIR" "$PRIMARY_PORT" ;;
    direct)
      printf 'DB_HOST=%s\nDB_PORT=%s\nDB_READ_HOST=%s\nDB_READ_PORT=%s\nDB_PREPARED_STATEMENTS=on\n' \
        "$(node_dir "$leader")" "$(node_pg_port "$leader")" "$(node_dir "$standby")" "$(node_pg_port "$standby")"
      ;;
  esac
}

# postgres_jiffies: the CPU time of both nodes' PostgreSQL processes, in clock ticks.
postgres_jiffies() {
  local n postmaster pids=()
  for n in "${NODES[@]}"; do
    postmaster="$(postmaster_pid "$n")"
    [ -n "$postmaster" ] || continue
    pids+=("$postmaster")
    mapfile -t -O "${#pids[@]}" pids < <(pgrep -P "$postmaster")
  done
  for pid in "${pids[@]}"; do cat "/proc/$pid/stat" 2>/dev/null; done | awk '{ t += $14 + $15 } END { print t + 0 }'
}

# wrk_run NAME SCRIPT: a 2 s warm-up, then the figure into NAME.txt and the cores HAProxy,
# PgBouncer, PostgreSQL and the instance took into NAME.cpu.
wrk_run() {
  local name="$1" url="http://127.0.0.1:$HTTP_PORT/" before after
  wrk_warm "$url" -s "$2"
  before="$(process_jiffies "$(haproxy_pid)") $(process_jiffies "$(pgbouncer_pid)") $(postgres_jiffies) $(process_jiffies "$(instance_pid 1)")"
  wrk_figure "$name" "$url" -s "$2"
  after="$(process_jiffies "$(haproxy_pid)") $(process_jiffies "$(pgbouncer_pid)") $(postgres_jiffies) $(process_jiffies "$(instance_pid 1)")"
  read -r -a b <<<"$before"
  read -r -a a <<<"$after"
  echo "$(for k in 0 1 2 3; do cores_of "${b[k]}" "${a[k]}" "$SECONDS_EACH"; printf ' '; done)$(cut -d' ' -f1 /proc/loadavg)" >"$RESULTS/$name.cpu"
}

measure() {
  local way="$1" extra="$CLUSTER_DIR/$1.env"
  echo "== $way"
  way_env "$way" >"$extra"
  "$CTL" instances restart "$extra"
  wrk_run "by_id_$way" "$ROOT/bench/lua/by_id.lua"
  wrk_run "book_$way" "$ROOT/bench/lua/book.lua"
}

summary() {
  local route way base h p g i load
  {
    echo
    summary_title " on CPUs $WRK_CPUS"
    echo "the instance on CPUs $CLUSTER_INSTANCE_CPUSETS; engines on $CLUSTER_ENGINE_CPUS; cores taken during each figure"
    printf '%-18s %-10s %9s %9s %8s %9s %9s %9s %6s\n' route way "req/s" "vs direct" haproxy pgbouncer postgres instance load
    for route in by_id book; do
      base="$(rps "${route}_direct")"
      for way in "${WAYS[@]}"; do
        read -r h p g i load <"$RESULTS/${route}_$way.cpu"
        printf '%-18s %-10s %9s %9s %8s %9s %9s %9s %6s\n' \
          "$(route_name "$route")" "$way" "$(rps "${route}_$way")" "$(times_of "$(rps "${route}_$way")" "$base")" \
          "$h" "$p" "$g" "$i" "$load"
      done
    done
  } | tee "$RESULTS/summary.txt"
}

bench_main() {
  begin_cluster_bench 1
  seed_bookable "$FLIGHTS"
  local way
  for way in "${WAYS[@]}"; do measure "$way"; done
  summary
}

bench_main "$@"
