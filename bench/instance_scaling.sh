#!/usr/bin/env bash
# Work bound by the instance (POST /auth/login, GET /, a page of 100 flights) through HAProxy
# on :8080 with N = 1, 2 and 4 instances of scripts/cluster.sh, each pinned to CPUs of its own
# as a machine of its own would be, with the engines (etcd, Patroni, PostgreSQL, HAProxy,
# PgBouncer) and wrk on CPU sets of theirs; all in one run on a cluster of its own in a
# temporary directory. Beside each figure: how many CPUs of the engines' set and of wrk's were
# busy (whoever ran there), the cores HAProxy and PgBouncer took, and the load average: where
# the knee is.
#
# Run it as root in a network namespace of its own (the cluster listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && BUILD_DIR=build bench/instance_scaling.sh'
# Knobs: BUILD_DIR, BENCH_SECONDS (10 per figure), BENCH_CONNECTIONS (64; for logins
# BENCH_LOGIN_CONNECTIONS, 32), BENCH_THREADS (4),
# BENCH_COUNTS ("1 2 4"), BENCH_INSTANCE_CPUSETS ("0-1 2-3 4-5 6-7"), BENCH_ENGINE_CPUS (8-10),
# BENCH_WRK_CPUS (11-14).
export CLUSTER_INSTANCE_CPUSETS="${BENCH_INSTANCE_CPUSETS:-0-1 2-3 4-5 6-7}" CLUSTER_ENGINE_CPUS="${BENCH_ENGINE_CPUS:-8-10}"
WRK_CPUS="${BENCH_WRK_CPUS:-11-14}"
# shellcheck source=bench/lib/cluster_common.sh source-path=SCRIPTDIR/..
source "$(dirname "${BASH_SOURCE[0]}")/lib/cluster_common.sh"

# Fewer for logins: each waits for its hash, and a long queue only lengthens the wait.
LOGIN_CONNECTIONS="${BENCH_LOGIN_CONNECTIONS:-32}"
read -r -a COUNTS <<<"${BENCH_COUNTS:-1 2 4}"
FLIGHTS=10000
ROUTES=(login root page)
RESULTS="$ROOT/bench/results/instances-$(date +%Y%m%d-%H%M%S)"

# The flights the pages are read from, and the account bench/lua/login.lua logs into.
seed() {
  insert_flights "$FLIGHTS" 100
  post /auth/signup '{"email":"bench@example.com","password":"bench-password"}' >/dev/null
  export PAGE_FLIGHTS="$FLIGHTS" PAGE_LIMIT=100
}

# busy_share BEFORE AFTER: how many of the set's CPUs were busy in between, "1.9/3".
busy_share() {
  local cpus="$3"
  awk -v b="$1" -v a="$2" -v n="$cpus" 'BEGIN {
    split(b, x, " "); split(a, y, " "); t = y[2] - x[2]
    printf "%.1f/%d", (t > 0 ? n * (y[1] - x[1]) / t : 0), n }'
}

cpu_count() {
  "$SYS_PYTHON" -c 'import sys; print(sum(int(b or a) - int(a) + 1 for a, _, b in (p.partition("-") for p in sys.argv[1].split(","))))' "$1"
}

# wrk_run NAME PATH [SCRIPT [CONNECTIONS]]: a 2 s warm-up, then the figure into $RESULTS/NAME.txt with the
# engines' and wrk's CPU use beside it in NAME.cpu.
wrk_run() {
  local name="$1" url="http://127.0.0.1:$HTTP_PORT$2" script=() engines wrk_set haproxy pgbouncer
  # This figure's connections, for wrk_warm and wrk_figure.
  local CONNECTIONS="${4:-$CONNECTIONS}"
  [ -z "${3:-}" ] || script=(-s "$3")
  wrk_warm "$url" "${script[@]}"
  # What the warm-up left queued (logins wrk gave up on are still hashed) is done first.
  sleep 2
  engines="$(cpu_busy "$CLUSTER_ENGINE_CPUS")" wrk_set="$(cpu_busy "$WRK_CPUS")"
  haproxy="$(process_jiffies "$(haproxy_pid)")" pgbouncer="$(process_jiffies "$(pgbouncer_pid)")"
  wrk_figure "$name" "$url" --timeout 30s "${script[@]}"
  echo "$(busy_share "$engines" "$(cpu_busy "$CLUSTER_ENGINE_CPUS")" "$(cpu_count "$CLUSTER_ENGINE_CPUS")")" \
    "$(busy_share "$wrk_set" "$(cpu_busy "$WRK_CPUS")" "$(cpu_count "$WRK_CPUS")")" \
    "$(cores_of "$haproxy" "$(process_jiffies "$(haproxy_pid)")" "$SECONDS_EACH")" \
    "$(cores_of "$pgbouncer" "$(process_jiffies "$(pgbouncer_pid)")" "$SECONDS_EACH")" \
    "$(cut -d' ' -f1 /proc/loadavg)" >"$RESULTS/$name.cpu"
}

# rate NAME: successful logins a second for logins (login.lua's own count), else requests.
rate() {
  awk '/^Logins\/sec:/ { l = $2 } /^Requests\/sec:/ { r = $2 } END { printf "%.0f", l != "" ? l : r }' "$RESULTS/$1.txt"
}

measure() {
  local count="$1"
  echo "== $count instance(s)"
  wrk_run "login_$count" /auth/login "$ROOT/bench/lua/login.lua" "$LOGIN_CONNECTIONS"
  wrk_run "root_$count" /
  wrk_run "page_$count" /flights/ "$ROOT/bench/lua/pages.lua"
}

summary() {
  local route count base value engines wrk_set haproxy pgbouncer load
  {
    echo
    summary_title " (logins -c$LOGIN_CONNECTIONS) on CPUs $WRK_CPUS"
    echo "instances on CPUs: $CLUSTER_INSTANCE_CPUSETS; engines on $CLUSTER_ENGINE_CPUS"
    printf '%-20s %3s %10s %8s %8s %9s %9s %8s %9s %6s\n' route N "per s" "vs N=1" "target" "engines" "wrk" haproxy pgbouncer load
    for route in "${ROUTES[@]}"; do
      base="$(rate "${route}_${COUNTS[0]}")"
      for count in "${COUNTS[@]}"; do
        value="$(rate "${route}_$count")"
        read -r engines wrk_set haproxy pgbouncer load <"$RESULTS/${route}_$count.cpu"
        printf '%-20s %3s %10s %8s %8s %9s %9s %8s %9s %6s\n' "$(route_name "$route")" "$count" "$value" \
          "$(times_of "$value" "$base")" \
          "$(awk -v n="$count" 'BEGIN { printf "%.1f", 0.8 * n }')" "$engines" "$wrk_set" \
          "$haproxy" "$pgbouncer" "$load"
      done
    done
  } | tee "$RESULTS/summary.txt"
}

bench_main() {
  begin_cluster_bench "${COUNTS[0]}"
  seed
  local count
  for count in "${COUNTS[@]}"; do
    "$CTL" up "$count"
    measure "$count"
  done
  summary
}

bench_main "$@"
