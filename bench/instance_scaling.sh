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
BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$BENCH_ROOT/build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$BENCH_ROOT/$BUILD_DIR" ;; esac
CLUSTER_DIR="$(mktemp -d /tmp/flights-bench-cluster.XXXXXX)"
CLUSTER_BINARY="$BUILD_DIR/flight_booking"
CLUSTER_INSTANCE_CPUSETS="${BENCH_INSTANCE_CPUSETS:-0-1 2-3 4-5 6-7}"
CLUSTER_ENGINE_CPUS="${BENCH_ENGINE_CPUS:-8-10}"
export BUILD_DIR CLUSTER_DIR CLUSTER_BINARY CLUSTER_INSTANCE_CPUSETS CLUSTER_ENGINE_CPUS
# shellcheck source=scripts/cluster.sh source-path=SCRIPTDIR/..
source "$BENCH_ROOT/scripts/cluster.sh"

SECONDS_EACH="${BENCH_SECONDS:-10}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
THREADS="${BENCH_THREADS:-4}"
# Fewer for logins: each waits for its hash, and a long queue only lengthens the wait.
LOGIN_CONNECTIONS="${BENCH_LOGIN_CONNECTIONS:-32}"
read -r -a COUNTS <<<"${BENCH_COUNTS:-1 2 4}"
WRK_CPUS="${BENCH_WRK_CPUS:-11-14}"
FLIGHTS=10000
ROUTES=(login root page)
RESULTS="$ROOT/bench/results/instances-$(date +%Y%m%d-%H%M%S)"
CTL="$ROOT/scripts/cluster.sh"

cleanup() {
  "$CTL" down || true
  rm -rf "$CLUSTER_DIR"
}

service_sql() {
  local n
  n="$(leader_node)"
  as_pg psql -h "$(node_dir "$n")" -p "$(node_pg_port "$n")" -U postgres -d "$CLUSTER_DB_NAME" \
    -v ON_ERROR_STOP=1 -qAtc "$1"
}

# The flights the pages are read from, and the account bench/lua/login.lua logs into.
seed() {
  service_sql "INSERT INTO flights (created_at, updated_at, airline, \"from\", \"to\", price, seats_available)
    SELECT now(), now(), 'B', 'AMS', 'JFK', 100 + g, 100 FROM generate_series(1, $FLIGHTS) AS g;
    ANALYZE flights;"
  curl -sf -H 'Content-Type: application/json' "http://127.0.0.1:$HTTP_PORT/auth/signup" \
    -d '{"email":"bench@example.com","password":"bench-password"}' >/dev/null
  export PAGE_FLIGHTS="$FLIGHTS" PAGE_LIMIT=100
}

# cpu_busy LIST: jiffies spent busy and in all by the CPUs of the taskset list LIST, "busy total".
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

# busy_share BEFORE AFTER: how many of the set's CPUs were busy in between, "1.9/3".
busy_share() {
  local cpus="$3"
  awk -v b="$1" -v a="$2" -v n="$cpus" 'BEGIN {
    split(b, x, " "); split(a, y, " "); t = y[2] - x[2]
    printf "%.1f/%d", (t > 0 ? n * (y[1] - x[1]) / t : 0), n }'
}

# process_jiffies PID: the CPU time the process (every thread of it) has had, in clock ticks.
process_jiffies() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# cores_of BEFORE AFTER SECONDS: ticks as cores busy, "0.93".
cores_of() { awk -v b="$1" -v a="$2" -v s="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (a - b) / hz / s }'; }

cpu_count() {
  "$SYS_PYTHON" -c 'import sys; print(sum(int(b or a) - int(a) + 1 for a, _, b in (p.partition("-") for p in sys.argv[1].split(","))))' "$1"
}

# wrk_run NAME PATH [SCRIPT [CONNECTIONS]]: a 2 s warm-up, then the figure into $RESULTS/NAME.txt with the
# engines' and wrk's CPU use beside it in NAME.cpu.
wrk_run() {
  local name="$1" url="http://127.0.0.1:$HTTP_PORT$2" script=() engines wrk_set haproxy pgbouncer
  local connections="${4:-$CONNECTIONS}"
  [ -z "${3:-}" ] || script=(-s "$3")
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$connections" -d2s "${script[@]}" "$url" >/dev/null
  # What the warm-up left queued (logins wrk gave up on are still hashed) is done first.
  sleep 2
  engines="$(cpu_busy "$CLUSTER_ENGINE_CPUS")" wrk_set="$(cpu_busy "$WRK_CPUS")"
  haproxy="$(process_jiffies "$(haproxy_pid)")" pgbouncer="$(process_jiffies "$(pgbouncer_pid)")"
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$connections" -d"${SECONDS_EACH}s" --timeout 30s \
    --latency "${script[@]}" "$url" >"$RESULTS/$name.txt"
  echo "$(busy_share "$engines" "$(cpu_busy "$CLUSTER_ENGINE_CPUS")" "$(cpu_count "$CLUSTER_ENGINE_CPUS")")" \
    "$(busy_share "$wrk_set" "$(cpu_busy "$WRK_CPUS")" "$(cpu_count "$WRK_CPUS")")" \
    "$(cores_of "$haproxy" "$(process_jiffies "$(haproxy_pid)")" "$SECONDS_EACH")" \
    "$(cores_of "$pgbouncer" "$(process_jiffies "$(pgbouncer_pid)")" "$SECONDS_EACH")" \
    "$(cut -d' ' -f1 /proc/loadavg)" >"$RESULTS/$name.cpu"
  if grep -qE 'Non-2xx|Socket errors' "$RESULTS/$name.txt"; then
    echo "warning: $name had errors:" >&2
    grep -E 'Non-2xx|Socket errors' "$RESULTS/$name.txt" >&2
  fi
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

route_name() {
  case "$1" in
    login) echo "POST /auth/login" ;;
    root) echo "GET /" ;;
    page) echo "GET /flights/ (100)" ;;
  esac
}

summary() {
  local route count base value engines wrk_set haproxy pgbouncer load
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure; wrk -t$THREADS -c$CONNECTIONS (logins -c$LOGIN_CONNECTIONS) on CPUs $WRK_CPUS)"
    echo "instances on CPUs: $CLUSTER_INSTANCE_CPUSETS; engines on $CLUSTER_ENGINE_CPUS"
    printf '%-20s %3s %10s %8s %8s %9s %9s %8s %9s %6s\n' route N "per s" "vs N=1" "target" "engines" "wrk" haproxy pgbouncer load
    for route in "${ROUTES[@]}"; do
      base="$(rate "${route}_${COUNTS[0]}")"
      for count in "${COUNTS[@]}"; do
        value="$(rate "${route}_$count")"
        read -r engines wrk_set haproxy pgbouncer load <"$RESULTS/${route}_$count.cpu"
        printf '%-20s %3s %10s %8s %8s %9s %9s %8s %9s %6s\n' "$(route_name "$route")" "$count" "$value" \
          "$(awk -v a="$value" -v b="$base" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
          "$(awk -v n="$count" 'BEGIN { printf "%.1f", 0.8 * n }')" "$engines" "$wrk_set" \
          "$haproxy" "$pgbouncer" "$load"
      done
    done
  } | tee "$RESULTS/summary.txt"
}

bench_main() {
  install_packages wrk curl
  [ -x "$CLUSTER_BINARY" ] || die "build the service first: no $CLUSTER_BINARY"
  mkdir -p "$RESULTS"
  trap cleanup EXIT
  "$CTL" up "${COUNTS[0]}"
  load_env
  seed
  local count
  for count in "${COUNTS[@]}"; do
    "$CTL" up "$count"
    measure "$count"
  done
  summary
}

bench_main "$@"
