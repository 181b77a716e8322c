#!/usr/bin/env bash
# Long and short listings, and what the allocator does to memory, in one run:
#   - time to the last byte of GET /flights/ over 200,000 flights against psql
#     \copy of the same rows as text;
#   - the service's peak resident memory during four concurrent such listings,
#     and its resident memory 10 s later against the idle figure, with glibc
#     malloc, jemalloc and mimalloc (the latter two through LD_PRELOAD);
#   - GET / and GET /flights/:id throughput with each allocator;
#   - GET /flights/ over 100 flights against pgbench running the same query at
#     its best client count.
#
# Run it in a network namespace of its own (it listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && bench/listings.sh'
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_SECONDS, BENCH_CONNECTIONS,
# BENCH_CLIENTS, BENCH_PG_PORT, BENCH_JOBS), BENCH_BIG_FLIGHTS (200000),
# BENCH_PGBENCH_CLIENTS ("1 2 4 8 16").
source "$(dirname "${BASH_SOURCE[0]}")/run.sh"

BIG_DB=flights_big
BIG_FLIGHTS="${BENCH_BIG_FLIGHTS:-200000}"
PGBENCH_CLIENTS="${BENCH_PGBENCH_CLIENTS:-1 2 4 8 16}"
LIST_URL="http://127.0.0.1:$SERVICE_PORT/flights/"
declare -A ALLOCATORS=(
  [glibc]=""
  [jemalloc]="/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"
  [mimalloc]="/usr/lib/x86_64-linux-gnu/libmimalloc.so.2"
)
ALLOCATOR_ORDER=(glibc jemalloc mimalloc)

build_service() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD_DIR" -j "${BENCH_JOBS:-$(nproc)}" --target flight_booking
}

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$SERVER_PID/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

list_once() { curl -sf -o /dev/null "$LIST_URL"; }
copy_once() {
  PGPASSWORD="$DB_PASSWORD" psql -h 127.0.0.1 -p "$PG_PORT" -U "$DB_USER" -d "$BIG_DB" -qAt \
    -c "\\copy ($(cat "$BENCH/sql/pgbench_list.sql" | tr -d ';')) to /dev/null"
}

measure_last_byte() {
  echo "== time to the last byte, $BIG_FLIGHTS flights (best of 3)"
  start_server "$BIG_DB" "$CLIENTS"
  LIST_SECONDS="$(best_seconds 3 list_once)"
  COPY_SECONDS="$(best_seconds 3 copy_once)"
  LIST_BYTES="$(curl -sf "$LIST_URL" | wc -c)"
  stop_server
}

# measure_memory ALLOCATOR: RSS idle, peak during four concurrent listings, 10 s after.
measure_memory() {
  local name="$1" pids=()
  LD_PRELOAD="${ALLOCATORS[$name]}" start_server "$BIG_DB" "$CLIENTS"
  list_once  # every loop's pool and the statement prepared, as in steady use
  sleep 2
  IDLE[$name]="$(kib VmRSS)"
  echo 5 >"/proc/$SERVER_PID/clear_refs"  # VmHWM starts again from here
  for _ in 1 2 3 4; do list_once & pids+=($!); done
  wait "${pids[@]}"
  PEAK[$name]="$(kib VmHWM)"
  sleep 10
  AFTER[$name]="$(kib VmRSS)"
  wrk_run "health_$name" "http://127.0.0.1:$SERVICE_PORT/"
  FLIGHT_IDS=1000 wrk_run "by_id_$name" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/by_id.lua"
  stop_server
}

measure_short_list() {
  echo "== GET /flights/ with 100 flights vs pgbench at $PGBENCH_CLIENTS clients"
  start_server "$LIST_DB" "$CLIENTS"
  wrk_run list "$LIST_URL"
  stop_server
  BEST_TPS=0 BEST_CLIENTS=""
  local clients tps
  for clients in $PGBENCH_CLIENTS; do
    CLIENTS="$clients" pgbench_run "pgbench_list_$clients" "$LIST_DB" "$BENCH/sql/pgbench_list.sql"
    tps="$(pgbench_tps "pgbench_list_$clients")"
    if [ "$tps" -gt "$BEST_TPS" ]; then BEST_TPS="$tps" BEST_CLIENTS="$clients"; fi
  done
}

seed_databases() {
  pg_sql "$WORK/pg" "$PG_PORT" "CREATE DATABASE \"$BIG_DB\" OWNER \"$DB_USER\""
  local db
  for db in "$BIG_DB" "$LIST_DB" "$BY_ID_DB"; do
    start_server "$db" "$CLIENTS"  # its start-up creates the tables
    stop_server
  done
  seed_flights "$BIG_DB" "$BIG_FLIGHTS"
  seed_flights "$LIST_DB" 100
  seed_flights "$BY_ID_DB" 1000
}

print_listing_summary() {
  local name lr
  lr="$(wrk_rps list)"
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per wrk figure;" \
      "wrk -t$WRK_THREADS -c$CONNECTIONS; pool $CLIENTS)"
    printf 'GET /flights/, %s flights: %s s for %s bytes; psql \\copy %s s; ratio %s (target <= 1.5)\n' \
      "$BIG_FLIGHTS" "$LIST_SECONDS" "$LIST_BYTES" "$COPY_SECONDS" \
      "$(awk -v a="$LIST_SECONDS" -v b="$COPY_SECONDS" 'BEGIN { printf "%.2f", a / b }')"
    printf 'GET /flights/, 100 flights: %s req/s; pgbench best %s tps at %s clients; ratio %s (target >= 60%%)\n' \
      "$lr" "$BEST_TPS" "$BEST_CLIENTS" "$(ratio "$lr" "$BEST_TPS")"
    echo
    printf '%-9s %9s %15s %14s %12s %16s\n' allocator idle_MiB "peak_MiB(4x)" after10s_MiB \
      "GET / req/s" "/flights/:id r/s"
    for name in "${ALLOCATOR_ORDER[@]}"; do
      printf '%-9s %9s %15s %14s %12s %16s\n' "$name" "$(mib "${IDLE[$name]}")" \
        "$(mib "${PEAK[$name]}")" "$(mib "${AFTER[$name]}")" "$(wrk_rps "health_$name")" \
        "$(wrk_rps "by_id_$name")"
    done
    echo "(targets: peak < 300 MiB; 10 s after < 2x idle)"
    echo "(1-minute load average: $LOAD_START at the start, $(cut -d' ' -f1 /proc/loadavg) at the end)"
  } | tee "$RESULTS/summary.txt"
}

listings_main() {
  install_packages "${PACKAGES[@]}" wrk curl iproute2 libjemalloc2 libmimalloc2.0
  build_service
  mkdir -p "$RESULTS"
  echo "Raw outputs: $RESULTS"
  LOAD_START="$(cut -d' ' -f1 /proc/loadavg)"
  declare -gA IDLE PEAK AFTER
  start_cluster
  seed_databases
  measure_last_byte
  for name in "${ALLOCATOR_ORDER[@]}"; do
    echo "== memory and throughput with $name"
    measure_memory "$name"
  done
  measure_short_list
  print_listing_summary
}

listings_main "$@"
