# shellcheck shell=bash
# Shared by bench/cluster_scaling.sh, bench/cluster_hops.sh, bench/instance_scaling.sh and
# bench/standby_scaling.sh; sourced, not run. It gives each a cluster of scripts/cluster.sh
# of its own in a temporary directory, the knobs they read alike and what they do alike
# around wrk. A bench exports its CPU sets (CLUSTER_INSTANCE_CPUSETS, CLUSTER_NODE_CPUSETS,
# CLUSTER_ENGINE_CPUS) and sets WRK_CPUS, if it pins anything, before sourcing it: the
# cluster's layout reads them as it is sourced.
BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$BENCH_ROOT/build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$BENCH_ROOT/$BUILD_DIR" ;; esac
CLUSTER_DIR="$(mktemp -d /tmp/flights-bench-cluster.XXXXXX)"
CLUSTER_BINARY="$BUILD_DIR/flight_booking"
export BUILD_DIR CLUSTER_DIR CLUSTER_BINARY
# shellcheck source=scripts/cluster.sh source-path=SCRIPTDIR/../..
source "$BENCH_ROOT/scripts/cluster.sh"

SECONDS_EACH="${BENCH_SECONDS:-10}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
THREADS="${BENCH_THREADS:-4}"
CTL="$ROOT/scripts/cluster.sh"

# cleanup: the cluster down and its directory gone; after a failure, first what Patroni last
# said on each node and its view of the cluster.
cleanup() {
  local status=$? n
  if [ "$status" -ne 0 ]; then
    for n in "${NODES[@]}"; do tail -n 5 "$(node_dir "$n")"/log/patroni.log >&2 || true; done
    curl -s "http://127.0.0.1:$(node_rest_port 1)/cluster" >&2 || true
  fi
  "$CTL" down || true
  rm -rf "$CLUSTER_DIR"
}

# begin_cluster_bench [UP ARGS]: what every bench does before its seeding: the packages, the
# binary checked, the results directory, the cluster up (cleaned up on exit), its settings.
begin_cluster_bench() {
  install_packages wrk curl
  [ -x "$CLUSTER_BINARY" ] || die "build the service first: no $CLUSTER_BINARY"
  mkdir -p "$RESULTS"
  trap cleanup EXIT
  "$CTL" up "$@"
  load_env
}

# service_sql SQL: SQL as postgres on the leader's socket, in the service's database.
service_sql() {
  local n
  n="$(leader_node)"
  as_pg psql -h "$(node_dir "$n")" -p "$(node_pg_port "$n")" -U postgres -d "$CLUSTER_DB_NAME" \
    -v ON_ERROR_STOP=1 -qAtc "$1"
}

post() { curl -sf -H 'Content-Type: application/json' "http://127.0.0.1:$HTTP_PORT$1" -d "$2"; }

# insert_flights COUNT SEATS: COUNT flights AMS to JFK with SEATS seats each.
insert_flights() {
  service_sql "INSERT INTO flights (created_at, updated_at, airline, \"from\", \"to\", price, seats_available)
    SELECT now(), now(), 'B', 'AMS', 'JFK', 100 + g, $2 FROM generate_series(1, $1) AS g;
    ANALYZE flights;"
}

# Seats enough on each flight of seed_bookable for every booking of a run.
BOOKABLE_SEATS=10000000

# seed_bookable COUNT: COUNT flights of BOOKABLE_SEATS seats (FLIGHT_IDS, for bench/lua/by_id.lua
# and book.lua) and a booker's token in TOKEN.
seed_bookable() {
  insert_flights "$1" "$BOOKABLE_SEATS"
  post /auth/signup '{"email":"booker@example.com","password":"pw-123456"}' >/dev/null
  TOKEN="$(post /auth/login '{"email":"booker@example.com","password":"pw-123456"}' |
    sed 's/.*"token":"\([^"]*\)".*/\1/')"
  export TOKEN FLIGHT_IDS="$1"
}

# cluster_wrk SECONDS URL [WRK ARGS]: wrk with THREADS threads and CONNECTIONS connections for
# SECONDS, on WRK_CPUS when the bench pins it.
cluster_wrk() {
  local seconds="$1" url="$2" pinned=()
  shift 2
  [ -z "${WRK_CPUS:-}" ] || pinned=(taskset -c "$WRK_CPUS")
  "${pinned[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${seconds}s" "$@" "$url"
}

# wrk_warm URL [WRK ARGS]: 2 s of the figure's load, its output dropped.
wrk_warm() { cluster_wrk 2 "$@" >/dev/null; }

# wrk_figure NAME URL [WRK ARGS]: SECONDS_EACH of it with latencies into $RESULTS/NAME.txt;
# non-2xx answers and socket errors are told on stderr.
wrk_figure() {
  local name="$1" url="$2"
  shift 2
  cluster_wrk "$SECONDS_EACH" "$url" --latency "$@" >"$RESULTS/$name.txt"
  if grep -qE 'Non-2xx|Socket errors' "$RESULTS/$name.txt"; then
    echo "warning: $name had errors:" >&2
    grep -E 'Non-2xx|Socket errors' "$RESULTS/$name.txt" >&2
  fi
}

rps() { awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$RESULTS/$1.txt"; }

# times_of A B: A as a multiple of B, "0.93" (0 when B is none).
times_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# route_name ROUTE: the request a figure's name stands for, as the summaries print it.
route_name() {
  case "$1" in
    by_id) echo "GET /flights/:id" ;;
    book) echo "POST /bookings/" ;;
    login) echo "POST /auth/login" ;;
    root) echo "GET /" ;;
    page) echo "GET /flights/ (100)" ;;
  esac
}

# summary_title WRK_NOTE: the summary's first line, WRK_NOTE after wrk's settings.
summary_title() {
  echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure; wrk -t$THREADS -c$CONNECTIONS$1)"
}

# process_jiffies PID: the CPU time the process (every thread of it) has had, in clock ticks.
process_jiffies() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# cores_of BEFORE AFTER SECONDS: ticks as cores busy, "0.93".
cores_of() { awk -v b="$1" -v a="$2" -v s="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (a - b) / hz / s }'; }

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
