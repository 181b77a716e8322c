#!/usr/bin/env bash
# What the operator check costs a catalogue write: PUT /flights/:id (lua/update_flight.lua,
# random ids of 1000 flights) by an operator's token, on one service build and one database,
# without ADMIN_EMAILS (no guard, the token unread) and with it (the bearer guard, then the
# caller's account read by its key), in the order open, operators, operators, open. The
# service runs under `taskset -c 0-3`, wrk and PostgreSQL on CPUs of their own. Every answer
# must be 200 and every flight's price one the script sent.
#
#   unshare -n bash -c 'ip link set lo up && bench/operators.sh'
#
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_SECONDS, BENCH_CONNECTIONS, BENCH_CLIENTS,
# BENCH_PG_PORT, BENCH_JOBS, FLIGHT_BOOKING_BIN: when set, nothing is built), and
# BENCH_SERVICE_CPUS (0-3), BENCH_WRK_CPUS (4-7), BENCH_PG_CPUS (8-14); BENCH_WRK_THREADS
# defaults to 4 here.
BENCH_WRK_THREADS="${BENCH_WRK_THREADS:-4}"
source "$(dirname "${BASH_SOURCE[0]}")/run.sh"

SERVICE_CPUS="${BENCH_SERVICE_CPUS:-0-3}"
WRK_CPUS="${BENCH_WRK_CPUS:-4-7}"
PG_CPUS="${BENCH_PG_CPUS:-8-14}"
OPERATOR=ops@example.com
MACHINE_CPUS="$(nproc)"

build_service() {
  [ -z "${FLIGHT_BOOKING_BIN:-}" ] || return 0
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD_DIR" -j "${BENCH_JOBS:-$(nproc)}" --target flight_booking
}

wrk_p50() { to_ms "$(awk '$1 == "50%" {print $2}' "$RESULTS/$1.txt")"; }
wrk_non2xx() { awk '/Non-2xx/ {print $NF}' "$RESULTS/$1.txt"; }

# measure NAME [ADMIN_EMAILS]: the updates on a service with that setting.
measure() {
  local name="$1" admins="${2:-}"
  echo "== $name (ADMIN_EMAILS=${admins:-unset})"
  SERVER_ENV="${admins:+ADMIN_EMAILS=$admins}" start_server "$BY_ID_DB" "$CLIENTS"
  wrk_run "$name" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/update_flight.lua"
  stop_server
}

line() { # NAME
  printf '%-12s %10s %8s %8s %10s\n' "$1" "$(wrk_rps "$1")" "$(wrk_p50 "$1")" "$(wrk_p99 "$1")" \
    "$(wrk_non2xx "$1")"
}

main() {
  install_packages "${PACKAGES[@]}" wrk curl util-linux
  build_service
  mkdir -p "$RESULTS"
  echo "Raw outputs: $RESULTS"
  # PostgreSQL, psql and curl inherit this shell's CPUs; the service and wrk get their own.
  taskset -pc "$PG_CPUS" $$ >/dev/null
  export SERVER_PREFIX="taskset -c $SERVICE_CPUS" WRK_PREFIX="taskset -c $WRK_CPUS"
  LOAD_START="$(cut -d' ' -f1 /proc/loadavg)"
  start_cluster
  SERVER_JWT_SECRET="$(random_secret)" # one token for every service started
  start_server "$BY_ID_DB" "$CLIENTS"  # its start-up creates the tables
  seed_flights "$BY_ID_DB" 1000
  # The operator signs up while no address is listed, as sign-up refuses a listed one.
  post /auth/signup "{\"email\":\"$OPERATOR\",\"password\":\"pw\"}" >/dev/null
  TOKEN="$(post /auth/login "{\"email\":\"$OPERATOR\",\"password\":\"pw\"}" |
    sed 's/.*"token":"\([^"]*\)".*/\1/')"
  export TOKEN
  stop_server
  local order=(open operators operators2 open2)
  for name in "${order[@]}"; do
    case "$name" in
      open*) measure "$name" ;;
      *) measure "$name" "$OPERATOR" ;;
    esac
  done
  local open operators
  open=$((($(wrk_rps open) + $(wrk_rps open2)) / 2))
  operators=$((($(wrk_rps operators) + $(wrk_rps operators2)) / 2))
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $MACHINE_CPUS cores; service on CPUs $SERVICE_CPUS," \
      "wrk -t$WRK_THREADS -c$CONNECTIONS on $WRK_CPUS, PostgreSQL on $PG_CPUS;" \
      "${SECONDS_EACH}s per figure; DB_POOL_SIZE $CLIENTS)"
    printf '%-12s %10s %8s %8s %10s\n' run "PUT/s" p50_ms p99_ms non-2xx
    for name in "${order[@]}"; do line "$name"; done
    echo "PUT /flights/:id with operators: $operators/s against $open/s without, $(ratio "$operators" "$open")"
    echo "flights the runs updated: $(db_sql "$BY_ID_DB" \
      "SELECT count(*) FROM flights WHERE price BETWEEN 100 AND 999") of 1000"
    echo "service: ${FLIGHT_BOOKING_BIN:-$BUILD_DIR/flight_booking}"
    echo "(1-minute load average: $LOAD_START at the start, $(cut -d' ' -f1 /proc/loadavg) at the end)"
  } | tee "$RESULTS/operators_summary.txt"
}

main "$@"
