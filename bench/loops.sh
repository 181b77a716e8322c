#!/usr/bin/env bash
# The service on four CPUs: GET / and POST /bookings/ at 64 connections with the service under
# `taskset -c 0-3`, wrk and PostgreSQL on CPUs of their own, on this build and on
# BEFORE_BIN (another build of flight_booking), in the order A B C C B A: B at the same
# DB_POOL_SIZE as A (BENCH_CLIENTS, 16), C at the number A really opened (BENCH_WIDE_POOL, 30:
# A ran a loop with two connections per core of the machine, whatever its CPUs). Then this
# build with a DB_POOL_SIZE that gives two loops instead of four, for what fewer loops cost.
#
#   unshare -n bash -c 'ip link set lo up && BEFORE_BIN=old/flight_booking bench/loops.sh'
#
# Knobs as for bench/run.sh, and BENCH_SERVICE_CPUS (0-3), BENCH_WRK_CPUS (4-7),
# BENCH_PG_CPUS (8-14); BENCH_WRK_THREADS defaults to 4 here.
BENCH_WRK_THREADS="${BENCH_WRK_THREADS:-4}"
source "$(dirname "${BASH_SOURCE[0]}")/run.sh"

BEFORE_BIN="${BEFORE_BIN:?BEFORE_BIN must name the build to compare with}"
SERVICE_CPUS="${BENCH_SERVICE_CPUS:-0-3}"
WRK_CPUS="${BENCH_WRK_CPUS:-4-7}"
PG_CPUS="${BENCH_PG_CPUS:-8-14}"
WIDE_POOL="${BENCH_WIDE_POOL:-30}"
MACHINE_CPUS="$(nproc)"

build_service() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD_DIR" -j "${BENCH_JOBS:-$(nproc)}" --target flight_booking
}

wrk_p50() { to_ms "$(awk '$1 == "50%" {print $2}' "$RESULTS/$1.txt")"; }

# measure NAME BINARY POOL: GET / and bookings on that build with DB_POOL_SIZE=POOL.
measure() {
  local name="$1" binary="$2" pool="$3"
  echo "== $name ($binary, DB_POOL_SIZE=$pool)"
  FLIGHT_BOOKING_BIN="$binary" start_server "$BY_ID_DB" "$pool"
  wrk_run "health_$name" "http://127.0.0.1:$SERVICE_PORT/"
  wrk_run "book_$name" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/book.lua"
  stop_server
}

line() { # NAME
  printf '%-12s %10s %8s %8s %10s %8s %8s\n' "$1" "$(wrk_rps "health_$1")" \
    "$(wrk_p50 "health_$1")" "$(wrk_p99 "health_$1")" "$(wrk_rps "book_$1")" \
    "$(wrk_p50 "book_$1")" "$(wrk_p99 "book_$1")"
}

main() {
  install_packages "${PACKAGES[@]}" wrk curl iproute2 util-linux
  build_service
  mkdir -p "$RESULTS"
  echo "Raw outputs: $RESULTS"
  # PostgreSQL, psql and curl inherit this shell's CPUs; the service and wrk get their own.
  taskset -pc "$PG_CPUS" $$ >/dev/null
  export SERVER_PREFIX="taskset -c $SERVICE_CPUS" WRK_PREFIX="taskset -c $WRK_CPUS"
  LOAD_START="$(cut -d' ' -f1 /proc/loadavg)"
  start_cluster
  SERVER_JWT_SECRET="$(random_secret)"  # one booker's token for every service started
  start_server "$BY_ID_DB" "$CLIENTS"   # its start-up creates the tables
  seed_bookings "$BY_ID_DB"
  stop_server
  local order=(before after wide wide2 after2 before2)
  for name in "${order[@]}"; do
    case "$name" in
      after*) measure "$name" "$BUILD_DIR/flight_booking" "$CLIENTS" ;;
      wide*) measure "$name" "$BUILD_DIR/flight_booking" "$WIDE_POOL" ;;
      *) measure "$name" "$BEFORE_BIN" "$CLIENTS" ;;
    esac
  done
  measure two_loops "$BUILD_DIR/flight_booking" 4
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $MACHINE_CPUS cores; service on CPUs $SERVICE_CPUS," \
      "wrk -t$WRK_THREADS -c$CONNECTIONS on $WRK_CPUS, PostgreSQL on $PG_CPUS;" \
      "${SECONDS_EACH}s per figure; DB_POOL_SIZE $CLIENTS, wide $WIDE_POOL, two_loops 4)"
    printf '%-12s %10s %8s %8s %10s %8s %8s\n' build "GET /" p50_ms p99_ms bookings p50_ms p99_ms
    for name in "${order[@]}" two_loops; do line "$name"; done
    echo "oversold flights: $(oversold "$BY_ID_DB")"
    echo "(1-minute load average: $LOAD_START at the start, $(cut -d' ' -f1 /proc/loadavg) at the end)"
  } | tee "$RESULTS/summary.txt"
}

main "$@"
