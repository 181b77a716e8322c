#!/usr/bin/env bash
# GET /flights/:id and POST /bookings/ with the service talking to PostgreSQL
# in three ways, all in one run: directly with prepared statements (the
# default), directly without them, and through PgBouncer in transaction
# pooling mode without them. The second tells the cost of unnamed statements
# apart from the cost of the pooler's extra hop. Each way is measured twice,
# in the order A B C C B A, so that load drifting in from elsewhere favours none.
#
# Run it in a network namespace of its own (it listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && BUILD_DIR=build bench/pgbouncer.sh'
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_SECONDS, BENCH_CONNECTIONS,
# BENCH_CLIENTS, BENCH_PG_PORT, BENCH_JOBS) and BENCH_PGBOUNCER_PORT (25461, below the ephemeral range).
source "$(dirname "${BASH_SOURCE[0]}")/run.sh"

PGBOUNCER_PORT="${BENCH_PGBOUNCER_PORT:-25461}"
WAYS=(direct unprepared pgbouncer)

build_service() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD_DIR" -j "${BENCH_JOBS:-$(nproc)}" --target flight_booking
}

# The role carries the time limits the service cannot send through the pooler.
start_pgbouncer() {
  pg_sql "$WORK/pg" "$PG_PORT" "ALTER ROLE \"$DB_USER\" SET lock_timeout = '10s';
    ALTER ROLE \"$DB_USER\" SET statement_timeout = '30s'"
  pgbouncer_start "$WORK/pg/pgbouncer" "$PGBOUNCER_PORT" "$PG_PORT" "$DB_USER" "$DB_PASSWORD"
}

# start_server_as WAY: the service with the database settings of that way.
start_server_as() {
  case "$1" in
    direct) SERVER_DB_PORT="" SERVER_ENV="" start_server "$BY_ID_DB" "$CLIENTS" ;;
    unprepared)
      SERVER_DB_PORT="" SERVER_ENV="DB_PREPARED_STATEMENTS=off" start_server "$BY_ID_DB" "$CLIENTS"
      ;;
    pgbouncer)
      SERVER_DB_PORT="$PGBOUNCER_PORT" SERVER_ENV="DB_PREPARED_STATEMENTS=off" \
        start_server "$BY_ID_DB" "$CLIENTS"
      ;;
  esac
}

# A booker's token, valid across restarts since they all share one secret.
prepare_bookings() {
  start_server_as direct
  seed_bookings "$BY_ID_DB"
  stop_server
}

measure_way() {
  local way="$1" round="$2"
  echo "== $way, round $round"
  start_server_as "$way"
  wrk_run "by_id_${way}_r$round" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/by_id.lua"
  wrk_run "book_${way}_r$round" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/book.lua"
  stop_server
}

mean_rps() { echo $((($(wrk_rps "$1_r1") + $(wrk_rps "$1_r2")) / 2)); }

print_pgbouncer_summary() {
  local route way base rps
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure," \
      "two rounds; wrk -t$WRK_THREADS -c$CONNECTIONS; DB_POOL_SIZE $CLIENTS)"
    printf '%-18s %-11s %10s %10s %10s %12s %8s\n' route way "req/s" "round 1" "round 2" \
      "p99 ms r1/r2" "vs direct"
    for route in by_id book; do
      base="$(mean_rps "${route}_direct")"
      for way in "${WAYS[@]}"; do
        rps="$(mean_rps "${route}_$way")"
        printf '%-18s %-11s %10s %10s %10s %12s %8s\n' \
          "$([ "$route" = by_id ] && echo "GET /flights/:id" || echo "POST /bookings/")" "$way" \
          "$rps" "$(wrk_rps "${route}_${way}_r1")" "$(wrk_rps "${route}_${way}_r2")" \
          "$(wrk_p99 "${route}_${way}_r1")/$(wrk_p99 "${route}_${way}_r2")" "$(ratio "$rps" "$base")"
      done
    done
    echo "(1-minute load average: $LOAD_START at the start, $(cut -d' ' -f1 /proc/loadavg) at the end)"
    echo "flights whose seat count disagrees with their bookings: $OVERSOLD (must be 0)"
  } | tee "$RESULTS/summary.txt"
}

pgbouncer_main() {
  install_packages "${PACKAGES[@]}" wrk curl
  build_service
  mkdir -p "$RESULTS"
  echo "Raw outputs: $RESULTS"
  LOAD_START="$(cut -d' ' -f1 /proc/loadavg)"
  start_cluster
  start_pgbouncer
  trap 'pgbouncer_stop "$WORK/pg/pgbouncer"; cleanup' EXIT
  SERVER_JWT_SECRET="$(random_secret)"  # read by start_server
  export SERVER_JWT_SECRET
  prepare_bookings
  local way
  for way in "${WAYS[@]}"; do measure_way "$way" 1; done
  for ((i = ${#WAYS[@]} - 1; i >= 0; i--)); do measure_way "${WAYS[$i]}" 2; done
  OVERSOLD="$(oversold "$BY_ID_DB")"
  print_pgbouncer_summary
}

pgbouncer_main "$@"
