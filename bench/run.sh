#!/usr/bin/env bash
# Builds Release in its own build directory, starts a throwaway PostgreSQL
# cluster, runs every benchmark for a bounded time and prints one table of
# figures and ratios, all measured in this run. Whatever it starts it stops
# on exit. Raw outputs go to bench/results/<time>/.
#
# Knobs (environment): BUILD_DIR (build-bench), BENCH_SECONDS (10 per
# measurement), BENCH_CONNECTIONS (64 wrk connections), BENCH_CLIENTS (16:
# the pool size, store_bench coroutines and pgbench clients), BENCH_POOL_SIZES
# ("4 8 16 32"), BENCH_PG_PORT (55460), BENCH_NGINX_PORT (8081), BENCH_JOBS
# (build jobs, all cores unless set).
BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-build-bench}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$BENCH_ROOT/$BUILD_DIR" ;; esac
export BUILD_DIR
source "$BENCH_ROOT/scripts/common.sh"

SECONDS_EACH="${BENCH_SECONDS:-10}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
WRK_THREADS="${BENCH_WRK_THREADS:-2}"
CLIENTS="${BENCH_CLIENTS:-16}"
POOL_SIZES="${BENCH_POOL_SIZES:-4 8 16 32}"
PG_PORT="${BENCH_PG_PORT:-55460}"
NGINX_PORT="${BENCH_NGINX_PORT:-8081}"
SERVICE_PORT=8080
WARMUP_SECONDS=2
DB_USER=flights_bench
BY_ID_DB=flights_bench
LIST_DB=flights_list
BENCH="$ROOT/bench"

RESULTS="$BENCH/results/$(date +%Y%m%d-%H%M%S)"
WORK="$(mktemp -d /tmp/flights-bench.XXXXXX)"
chmod 755 "$WORK"
SERVER_PID=""
NGINX_PID=""
EPOLL_PID=""
SERVER_STOPS=0
SERVER_CRASHES=0

# ---------------------------------------------------------------- lifecycle

# stop_pid PID: SIGTERM, then SIGKILL after 10 s; the exit status lands in LAST_EXIT.
stop_pid() {
  local pid="$1"
  LAST_EXIT=0
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || LAST_EXIT=$?
}

cleanup() {
  stop_pid "$SERVER_PID"
  stop_pid "$NGINX_PID"
  stop_pid "$EPOLL_PID"
  pg_stop "$WORK/pg"
  rm -rf "$WORK"
}
trap cleanup EXIT

port_busy() { ss -Hltn "sport = :$1" | grep -q .; }

# Someone else's service may hold the fixed port for a while (their tests).
wait_for_free_port() {
  for _ in $(seq 120); do port_busy "$1" || return 0; sleep 1; done
  echo "port $1 is still in use; giving up" >&2
  exit 1
}

wait_for_http() {
  local url="$1" pid="$2"
  for _ in $(seq 300); do
    curl -sf -o /dev/null "$url" && return 0
    kill -0 "$pid" 2>/dev/null || { echo "server for $url exited" >&2; return 1; }
    sleep 0.1
  done
  echo "no answer from $url" >&2
  return 1
}

# start_server DB POOL_SIZE: the service in a directory of its own with its .env.
# SERVER_DB_PORT, when set, is the port it connects to instead of the cluster's;
# SERVER_ENV, when set, holds further .env lines; SERVER_PREFIX, a command the
# service runs under (such as "taskset -c 0-3").
start_server() {
  local db="$1" pool="$2" dir="$WORK/server-$1-$2"
  mkdir -p "$dir"
  cat >"$dir/.env" <<EOF
DB_HOST=127.0.0.1
DB_PORT=${SERVER_DB_PORT:-$PG_PORT}
DB_USER=$DB_USER
DB_PASSWORD=$DB_PASSWORD
DB_NAME=$db
JWT_SECRET=${SERVER_JWT_SECRET:-$(random_secret)}
DB_POOL_SIZE=$pool
${SERVER_ENV:-}
EOF
  wait_for_free_port "$SERVICE_PORT"
  # shellcheck disable=SC2086 # a command and its arguments
  (cd "$dir" && SERVICE_MODE=release exec ${SERVER_PREFIX:-} "${FLIGHT_BOOKING_BIN:-$BUILD_DIR/flight_booking}" >/dev/null 2>"$dir/stderr.log") &
  SERVER_PID=$!
  wait_for_http "http://127.0.0.1:$SERVICE_PORT/" "$SERVER_PID" || {
    cat "$dir/stderr.log" >&2
    exit 1
  }
}

# The service should exit 0 on SIGTERM; a crash on the way out is counted, not fatal.
stop_server() {
  stop_pid "$SERVER_PID"
  SERVER_PID=""
  SERVER_STOPS=$((SERVER_STOPS + 1))
  if [ "$LAST_EXIT" -gt 128 ]; then
    SERVER_CRASHES=$((SERVER_CRASHES + 1))
    echo "note: flight_booking died of signal $((LAST_EXIT - 128)) while shutting down" >&2
  fi
}

start_nginx() {
  local dir="$WORK/nginx"
  mkdir -p "$dir"
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$NGINX_PORT|g" "$BENCH/conf/nginx.conf" >"$dir/nginx.conf"
  wait_for_free_port "$NGINX_PORT"
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  NGINX_PID=$!
  wait_for_http "http://127.0.0.1:$NGINX_PORT/" "$NGINX_PID"
}

stop_nginx() {
  stop_pid "$NGINX_PID"
  stop_pid "$EPOLL_PID"
  NGINX_PID=""
}

# The floor for GET /: bench/cpp/epoll_server answers the service's own bytes, one
# thread per core, on the nginx port.
start_epoll() {
  wait_for_free_port "$NGINX_PORT"
  "$BUILD_DIR/bench/cpp/epoll_server" "$NGINX_PORT" "$(nproc)" &
  EPOLL_PID=$!
  wait_for_http "http://127.0.0.1:$NGINX_PORT/" "$EPOLL_PID"
}

stop_epoll() {
  stop_pid "$EPOLL_PID"
  EPOLL_PID=""
}

# ---------------------------------------------------------------- database

db_sql() { # DB SQL
  PGPASSWORD="$DB_PASSWORD" psql -h 127.0.0.1 -p "$PG_PORT" -U "$DB_USER" -d "$1" \
    -v ON_ERROR_STOP=1 -qAtc "$2"
}

# seed_flights DB COUNT: an empty table refilled with ids 1..COUNT.
seed_flights() {
  db_sql "$1" "TRUNCATE flights RESTART IDENTITY;
    INSERT INTO flights (created_at, updated_at, airline, \"from\", \"to\", departure, arrival,
                         price, seats_available)
    SELECT now(), now(),
           (ARRAY['Garuda Indonesia','Lion Air','Citilink','Batik Air','AirAsia'])[1 + g % 5],
           (ARRAY['Jakarta','Surabaya','Denpasar','Medan','Makassar'])[1 + g % 5],
           (ARRAY['Yogyakarta','Balikpapan','Jakarta','Denpasar','Medan'])[1 + (g / 5) % 5],
           '2025-03-' || (10 + g % 18) || ' 08:30', '2025-03-' || (10 + g % 18) || ' 10:45',
           450000 + (g % 50) * 12500.5, 20 + g % 160
    FROM generate_series(1, $2) AS g;
    ANALYZE flights;"
  local count
  count="$(db_sql "$1" "SELECT count(*) || ' ' || min(id) || ' ' || max(id) FROM flights")"
  [ "$count" = "$2 1 $2" ] || { echo "seeding $1 gave '$count'" >&2; exit 1; }
}

SEATS_EACH=1000000

post() { curl -sf -H 'Content-Type: application/json' "http://127.0.0.1:$SERVICE_PORT$1" -d "$2"; }

# seed_bookings DB: 1000 flights of SEATS_EACH seats, no bookings, and TOKEN
# exported with a fresh booker's token; the service must be running on DB.
seed_bookings() {
  seed_flights "$1" 1000
  db_sql "$1" "UPDATE flights SET seats_available = $SEATS_EACH; TRUNCATE bookings CASCADE"
  post /auth/signup '{"email":"booker@example.com","password":"pw"}' >/dev/null
  TOKEN="$(post /auth/login '{"email":"booker@example.com","password":"pw"}' |
    sed 's/.*"token":"\([^"]*\)".*/\1/')"
  export TOKEN
}

# oversold DB: how many flights' seat counts disagree with their bookings (must be 0).
oversold() {
  db_sql "$1" "SELECT count(*) FROM flights f WHERE f.seats_available < 0
    OR f.seats_available <> $SEATS_EACH - (SELECT count(*) FROM bookings b WHERE b.flight_id = f.id)"
}

# ---------------------------------------------------------------- measuring

# Logins a finished run leaves queued are still hashed, for clients that are
# gone (up to 128 per core, seconds of work), and would eat into the next
# measurement: wait until the service reports none pending, 30 s at most.
wait_for_idle_hashing() {
  for _ in $(seq 300); do
    curl -sf "http://127.0.0.1:$SERVICE_PORT/metrics" | grep -qx 'bcrypt_jobs_pending 0' && return 0
    sleep 0.1
  done
  echo "warning: logins still being hashed 30 s after the logins ended" >&2
}

# wrk_run NAME URL [wrk args]: writes $RESULTS/NAME.txt after a warm-up; runs
# for WRK_SECONDS when set, else SECONDS_EACH, under WRK_PREFIX when set (such
# as "taskset -c 4-7").
wrk_run() {
  local name="$1" url="$2"
  shift 2
  # shellcheck disable=SC2086 # a command and its arguments
  if [ "$WARMUP_SECONDS" -gt 0 ]; then
    ${WRK_PREFIX:-} wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${WARMUP_SECONDS}s" "$@" "$url" >/dev/null
  fi
  ${WRK_PREFIX:-} wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${WRK_SECONDS:-$SECONDS_EACH}s" --latency "$@" "$url" \
    >"$RESULTS/$name.txt"
  if grep -qE 'Non-2xx|Socket errors' "$RESULTS/$name.txt"; then
    echo "warning: $name had errors:" >&2
    grep -E 'Non-2xx|Socket errors' "$RESULTS/$name.txt" >&2
  fi
}

# to_ms VALUE: wrk's 812.00us / 3.45ms / 1.02s in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.2f", n }'
}

wrk_rps() { awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$RESULTS/$1.txt"; }
wrk_p99() { to_ms "$(awk '$1 == "99%" {print $2}' "$RESULTS/$1.txt")"; }

# pgbench_run NAME DB SCRIPT: the same client count as the pool, prepared statements.
pgbench_run() {
  PGPASSWORD="$DB_PASSWORD" "$PG_BIN/pgbench" -h 127.0.0.1 -p "$PG_PORT" -U "$DB_USER" -n \
    -M prepared -c "$CLIENTS" -j 2 -T "$SECONDS_EACH" -f "$3" "$2" >"$RESULTS/$1.txt" 2>&1
}

pgbench_tps() { awk '/^tps = / {printf "%.0f", $3}' "$RESULTS/$1.txt"; }
pgbench_avg() { awk '/^latency average = / {printf "%.2f", $4}' "$RESULTS/$1.txt"; }

# best_seconds N COMMAND...: the shortest wall time of N runs, in seconds.
best_seconds() {
  local n="$1" best="" start end took
  shift
  for _ in $(seq "$n"); do
    start="$(date +%s.%N)"
    "$@" >/dev/null
    end="$(date +%s.%N)"
    took="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')"
    if [ -z "$best" ] || awk -v t="$took" -v b="$best" 'BEGIN { exit !(t < b) }'; then best="$took"; fi
  done
  echo "$best"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.0f%%", 100 * a / b; else print "-" }'; }

# ---------------------------------------------------------------- steps

build_bench() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD_DIR" -j "${BENCH_JOBS:-$(nproc)}" \
    --target flight_booking json_bench store_bench epoll_server
}

start_cluster() {
  pg_start "$WORK/pg" "$PG_PORT"
  DB_PASSWORD="$(random_secret)"
  pg_ensure_login "$WORK/pg" "$PG_PORT" "$DB_USER" "$DB_PASSWORD" "$BY_ID_DB"
  pg_sql "$WORK/pg" "$PG_PORT" "CREATE DATABASE \"$LIST_DB\" OWNER \"$DB_USER\""
}

measure_json() {
  echo "== JSON writing (Google Benchmark)"
  "$BUILD_DIR/bench/cpp/json_bench" --benchmark_min_time=2 --benchmark_format=console \
    --benchmark_out="$RESULTS/json.json" --benchmark_out_format=json | tee "$RESULTS/json.txt"
}

measure_health() {
  echo "== GET / : service, then nginx, then a minimal epoll server"
  start_server "$BY_ID_DB" "$CLIENTS"
  wrk_run health_ours "http://127.0.0.1:$SERVICE_PORT/"
  stop_server
  start_nginx
  wrk_run health_nginx "http://127.0.0.1:$NGINX_PORT/"
  stop_nginx
  start_epoll
  wrk_run health_epoll "http://127.0.0.1:$NGINX_PORT/"
  stop_epoll
}

seed_by_id_db() {
  start_server "$BY_ID_DB" "$CLIENTS"  # its start-up creates the tables
  seed_flights "$BY_ID_DB" 1000
  stop_server
}

# Two rounds of half the time each, the second in reverse order, so that load
# from elsewhere drifting during the sweep favours no pool size.
measure_pool_sweep() {
  echo "== GET /flights/:id by pool size: $POOL_SIZES (two rounds)"
  local round=0 order pool
  for order in "$POOL_SIZES" "$(echo "$POOL_SIZES" | tr ' ' '\n' | tac | tr '\n' ' ')"; do
    round=$((round + 1))
    for pool in $order; do
      start_server "$BY_ID_DB" "$pool"
      WRK_SECONDS=$(((SECONDS_EACH + 1) / 2)) wrk_run "sweep_r${round}_pool$pool" \
        "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/by_id.lua"
      stop_server
    done
  done
}

# HTTP by id, pgbench by id, then the store driver: each next to its reference.
measure_by_id() {
  echo "== GET /flights/:id vs pgbench vs store FirstByKey, $CLIENTS connections/clients"
  start_server "$BY_ID_DB" "$CLIENTS"
  wrk_run by_id "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/by_id.lua"
  stop_server
  pgbench_run pgbench_by_id "$BY_ID_DB" "$BENCH/sql/pgbench_by_id.sql"
  DB_HOST=127.0.0.1 DB_PORT="$PG_PORT" DB_USER="$DB_USER" DB_PASSWORD="$DB_PASSWORD" \
    DB_NAME="$BY_ID_DB" DB_POOL_SIZE="$CLIENTS" \
    "$BUILD_DIR/bench/cpp/store_bench" "$CLIENTS" "$SECONDS_EACH" 1000 >"$RESULTS/store.txt"
  grep -E '^(clients|statements|latency)' "$RESULTS/store.txt"
}

measure_list() {
  echo "== GET /flights/ with 100 flights"
  start_server "$LIST_DB" "$CLIENTS"
  seed_flights "$LIST_DB" 100
  wrk_run list "http://127.0.0.1:$SERVICE_PORT/flights/"
  stop_server
  pgbench_run pgbench_list "$LIST_DB" "$BENCH/sql/pgbench_list.sql"
}

# store_value KEY: a key=value figure that store_bench printed.
store_value() { tr ' ' '\n' <"$RESULTS/store.txt" | awk -F= -v k="$1" '$1 == k {print $2}'; }

print_summary() {
  local hr hp nr np er ep br bp lr lp st sp bt lt
  hr="$(wrk_rps health_ours)" hp="$(wrk_p99 health_ours)"
  nr="$(wrk_rps health_nginx)" np="$(wrk_p99 health_nginx)"
  er="$(wrk_rps health_epoll)" ep="$(wrk_p99 health_epoll)"
  br="$(wrk_rps by_id)" bp="$(wrk_p99 by_id)"
  lr="$(wrk_rps list)" lp="$(wrk_p99 list)"
  st="$(store_value statements/s | cut -d. -f1)" sp="$(store_value latency_p99_ms)"
  bt="$(pgbench_tps pgbench_by_id)" lt="$(pgbench_tps pgbench_list)"

  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure;" \
      "wrk -t$WRK_THREADS -c$CONNECTIONS; pool/clients $CLIENTS)"
    printf '%-34s %10s %9s | %-22s %10s %9s | %6s  %s\n' measurement ours p99_ms reference \
      ref/s ref_ms ratio target
    printf '%-34s %10s %9s | %-22s %10s %9s | %6s  %s\n' "GET / (req/s)" "$hr" "$hp" \
      "nginx, 2 workers" "$nr" "$np" "$(ratio "$hr" "$nr")" ">=70%, p99<10ms"
    printf '%-34s %10s %9s | %-22s %10s %9s | %6s  %s\n' "GET / (req/s)" "$hr" "$hp" \
      "minimal epoll server" "$er" "$ep" "$(ratio "$hr" "$er")" ">=80% (stretch)"
    printf '%-34s %10s %9s | %-22s %10s %9s | %6s  %s\n' "store FirstByKey (stmt/s)" "$st" "$sp" \
      "pgbench by-id (tps)" "$bt" "$(pgbench_avg pgbench_by_id)" "$(ratio "$st" "$bt")" ">=80%"
    printf '%-34s %10s %9s | %-22s %10s %9s | %6s\n' "GET /flights/:id (req/s)" "$br" "$bp" \
      "pgbench by-id (tps)" "$bt" "$(pgbench_avg pgbench_by_id)" "$(ratio "$br" "$bt")"
    printf '%-34s %10s %9s | %-22s %10s %9s | %6s\n' "GET /flights/, 100 rows (req/s)" "$lr" \
      "$lp" "pgbench list (tps)" "$lt" "$(pgbench_avg pgbench_list)" "$(ratio "$lr" "$lt")"
    echo "(ref_ms: nginx and epoll p99 from wrk; pgbench latency average, its p99 is not measured)"
    echo "(1-minute load average: $LOAD_START at the start, $(cut -d' ' -f1 /proc/loadavg) at the end)"
    echo
    echo "JSON writing:"
    grep -E '^WriteFlightList|^WriteOneFlight' "$RESULTS/json.txt" | sed 's/^/  /'
    echo
    echo "GET /flights/:id by DB_POOL_SIZE (two rounds of $(((SECONDS_EACH + 1) / 2)) s):"
    local best="" bestRps=0 pool r1 r2 mean
    for pool in $POOL_SIZES; do
      r1="$(wrk_rps "sweep_r1_pool$pool")" r2="$(wrk_rps "sweep_r2_pool$pool")"
      mean=$(((r1 + r2) / 2))
      printf '  pool %-4s %8s req/s (%s, %s)  p99 %s / %s ms\n' "$pool" "$mean" "$r1" "$r2" \
        "$(wrk_p99 "sweep_r1_pool$pool")" "$(wrk_p99 "sweep_r2_pool$pool")"
      if [ "$mean" -gt "$bestRps" ]; then bestRps="$mean" best="$pool"; fi
    done
    echo "  highest mean req/s: pool $best"
    echo
    echo "service stops: $SERVER_STOPS, of which $SERVER_CRASHES died of a signal on the way out"
  } | tee "$RESULTS/summary.txt"
}

main() {
  install_packages "${PACKAGES[@]}" wrk nginx-light curl iproute2
  build_bench
  mkdir -p "$RESULTS"
  echo "Raw outputs: $RESULTS"
  LOAD_START="$(cut -d' ' -f1 /proc/loadavg)"
  start_cluster
  measure_json
  measure_health
  seed_by_id_db
  measure_pool_sweep
  measure_by_id
  measure_list
  print_summary
}

# Sourcing it instead gives the functions above to a one-off script (a profile, say).
if [ "${BASH_SOURCE[0]}" = "$0" ]; then main "$@"; fi
