#!/usr/bin/env bash
# GET /, GET /flights/:id, POST /bookings/ and GET /flights/ over 100 flights
# against one service, all in one run; the lookup's share of the bare HTTP
# rate, and the listing's share of pgbench running the same query at 2
# clients (its best on this machine; bench/listings.sh sweeps the counts).
# With BASELINE_BIN (another build of flight_booking) the same four are
# measured on it too, in the order A B B A, and compared.
#
# Run it in a network namespace of its own (it listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && BUILD_DIR=build bench/reads.sh'
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_SECONDS, BENCH_CONNECTIONS,
# BENCH_CLIENTS, BENCH_PG_PORT, BENCH_JOBS).
source "$(dirname "${BASH_SOURCE[0]}")/run.sh"

BASELINE_BIN="${BASELINE_BIN:-}"

build_service() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD_DIR" -j "${BENCH_JOBS:-$(nproc)}" --target flight_booking
}

# measure_binary NAME BINARY: the three routes on that build.
measure_binary() {
  local name="$1" binary="$2"
  echo "== $name"
  FLIGHT_BOOKING_BIN="$binary" start_server "$BY_ID_DB" "$CLIENTS"
  wrk_run "health_$name" "http://127.0.0.1:$SERVICE_PORT/"
  wrk_run "by_id_$name" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/by_id.lua"
  wrk_run "book_$name" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/book.lua"
  stop_server
  FLIGHT_BOOKING_BIN="$binary" start_server "$LIST_DB" "$CLIENTS"
  wrk_run "list_$name" "http://127.0.0.1:$SERVICE_PORT/flights/"
  stop_server
}

line() { # LABEL NAME
  local hr br bp kr kp lr
  hr="$(wrk_rps "health_$2")" br="$(wrk_rps "by_id_$2")" bp="$(wrk_p99 "by_id_$2")"
  kr="$(wrk_rps "book_$2")" kp="$(wrk_p99 "book_$2")" lr="$(wrk_rps "list_$2")"
  printf '%-10s %10s %9s %10s %9s %7s %10s %9s %9s %8s\n' "$1" "$hr" "$(wrk_p99 "health_$2")" \
    "$br" "$bp" "$(ratio "$br" "$hr")" "$kr" "$kp" "$lr" "$(ratio "$lr" "$PGBENCH_LIST")"
}

main() {
  install_packages "${PACKAGES[@]}" wrk curl iproute2
  build_service
  mkdir -p "$RESULTS"
  echo "Raw outputs: $RESULTS"
  LOAD_START="$(cut -d' ' -f1 /proc/loadavg)"
  start_cluster
  SERVER_JWT_SECRET="$(random_secret)"  # one booker's token for every service started
  start_server "$BY_ID_DB" "$CLIENTS"  # its start-up creates the tables
  seed_bookings "$BY_ID_DB"
  stop_server
  start_server "$LIST_DB" "$CLIENTS"
  seed_flights "$LIST_DB" 100
  stop_server
  CLIENTS=2 pgbench_run pgbench_list "$LIST_DB" "$BENCH/sql/pgbench_list.sql"
  PGBENCH_LIST="$(pgbench_tps pgbench_list)"
  local order=(this)
  if [ -n "$BASELINE_BIN" ]; then order=(this baseline baseline2 this2); fi
  for name in "${order[@]}"; do
    case "$name" in
      this | this2) measure_binary "$name" "$BUILD_DIR/flight_booking" ;;
      *) measure_binary "$name" "$BASELINE_BIN" ;;
    esac
  done
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure;" \
      "wrk -t$WRK_THREADS -c$CONNECTIONS; DB_POOL_SIZE $CLIENTS)"
    printf '%-10s %10s %9s %10s %9s %7s %10s %9s %9s %8s\n' build "GET /" p99_ms "by id" p99_ms \
      "id/GET/" "bookings" p99_ms "list 100" "/pgbench"
    for name in "${order[@]}"; do line "$name" "$name"; done
    echo "(pgbench, the listing's query at 2 clients: $PGBENCH_LIST tps)"
    echo "(targets: by id >= 60% of GET /, its p99 < 10 ms; list >= 60% of pgbench)"
    echo "oversold flights: $(oversold "$BY_ID_DB")"
    echo "(1-minute load average: $LOAD_START at the start, $(cut -d' ' -f1 /proc/loadavg) at the end)"
  } | tee "$RESULTS/summary.txt"
}

main "$@"
