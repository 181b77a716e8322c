#!/usr/bin/env bash
# Login and booking throughput, each beside its reference measured in the
# same run: the raw bcrypt rate of this machine for logins, pgbench running
# the booking transaction for bookings. Also the latency of light requests
# while the heavy ones run, and an oversell check afterwards.
#
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_SECONDS, BENCH_PG_PORT, BENCH_JOBS),
# plus BENCH_LOGIN_FLOOD (320 connections logging in at once) and
# BENCH_LIGHT_CONNECTIONS (4 connections of light requests beside them).
# FLIGHT_BOOKING_BIN, when set, is the service measured (another build).
source "$(dirname "${BASH_SOURCE[0]}")/run.sh"

LOGIN_FLOOD="${BENCH_LOGIN_FLOOD:-320}"
LIGHT_CONNECTIONS="${BENCH_LIGHT_CONNECTIONS:-4}"


build_accounts_bench() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD_DIR" -j "${BENCH_JOBS:-$(nproc)}" --target flight_booking bcrypt_bench
}


# light_run NAME URL [args]: the light requests whose latency a flood of
# logins must not spoil, LIGHT_CONNECTIONS of them for SECONDS_EACH.
light_run() {
  local name="$1" url="$2"
  shift 2
  wrk -t1 -c"$LIGHT_CONNECTIONS" -d"${SECONDS_EACH}s" --latency "$@" "$url" >"$RESULTS/$name.txt"
}

# wrk_beside NAME CONNECTIONS URL [args]: a wrk run in the background for as
# long as the next measurement; its figures land in NAME.txt.
wrk_beside() {
  local name="$1" connections="$2" url="$3"
  shift 3
  wrk -t1 -c"$connections" -d"$((SECONDS_EACH + WARMUP_SECONDS))s" --latency "$@" "$url" \
    >"$RESULTS/$name.txt" &
  BESIDE_PID=$!
}

# login_run NAME CONNECTIONS: logins for SECONDS_EACH, with no warm-up, whose
# queued leftovers are then let drain. No client gives up within the run: a
# login it abandoned would still be hashed, but not counted.
login_run() {
  WARMUP_SECONDS=0 CONNECTIONS="$2" wrk_run "$1" "http://127.0.0.1:$SERVICE_PORT/auth/login" \
    -s "$BENCH/lua/login.lua" --timeout "$((SECONDS_EACH + 10))s"
  wait_for_idle_hashing
}

# light_beside_flood NAME URL [args]: light requests alone, then the same
# beside LOGIN_FLOOD connections logging in (NAME_alone, NAME_flood, and the
# login rate meanwhile in NAME_logins).
light_beside_flood() {
  local name="$1" url="$2"
  shift 2
  light_run "${name}_alone" "$url" "$@"
  light_run "${name}_flood" "$url" "$@" &
  local light=$!
  login_run "${name}_logins" "$LOGIN_FLOOD"
  wait "$light"
}

# The login rate alone at each connection count, then light requests alone
# and beside a flood of logins, which must keep their latency while the
# logins keep a share of the CPU.
measure_logins() {
  echo "== POST /auth/login at 16, 64 and $LOGIN_FLOOD connections;" \
    "GET / and GET /flights/:id alone and beside $LOGIN_FLOOD logging in; raw bcrypt rate"
  post /auth/signup '{"email":"bench@example.com","password":"bench-password"}' >/dev/null
  seed_flights "$BY_ID_DB" 1000
  for c in 16 64 "$LOGIN_FLOOD"; do login_run "login$c" "$c"; done
  light_beside_flood health "http://127.0.0.1:$SERVICE_PORT/"
  light_beside_flood by_id "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/by_id.lua"
  stop_server
  "$BUILD_DIR/bench/cpp/bcrypt_bench" "$SECONDS_EACH" >"$RESULTS/bcrypt.txt"
  cat "$RESULTS/bcrypt.txt"
}

measure_bookings() {
  echo "== POST /bookings/ at 16 and 64 connections; GET /flights/:id beside it; pgbench"
  start_server "$BY_ID_DB" "$CLIENTS"
  seed_bookings "$BY_ID_DB"
  local url="http://127.0.0.1:$SERVICE_PORT/"
  for c in 16 64; do
    CONNECTIONS=$c wrk_run "book$c" "$url" -s "$BENCH/lua/book.lua"
  done
  wrk_beside by_id_during_book 64 "$url" -s "$BENCH/lua/by_id.lua"
  CONNECTIONS=64 wrk_run book_beside "$url" -s "$BENCH/lua/book.lua"
  wait "$BESIDE_PID"
  stop_server
  pgbench_run pgbench_book "$BY_ID_DB" "$BENCH/sql/pgbench_book.sql"
  OVERSOLD="$(oversold "$BY_ID_DB")"
}

logins_per_sec() { awk '/^Logins\/sec:/ {printf "%.0f", $2}' "$RESULTS/$1.txt"; }

# row MEASUREMENT OURS P99 REFERENCE REF RATIO TARGET: one line of the summary.
row() { printf '%-44s %9s %8s | %-26s %7s | %6s  %s\n' "$@"; }

# light_rows NAME LABEL: the light requests alone and beside the flood, and
# the logins the flood got through meanwhile against their rate alone.
light_rows() {
  local name="$1" label="$2" alone
  alone="$(logins_per_sec "login$LOGIN_FLOOD")"
  row "$label, $LIGHT_CONNECTIONS conns, alone" "$(wrk_rps "${name}_alone")" \
    "$(wrk_p99 "${name}_alone")" "" "" "" ""
  row "$label, $LIGHT_CONNECTIONS conns, beside $LOGIN_FLOOD logins" \
    "$(wrk_rps "${name}_flood")" "$(wrk_p99 "${name}_flood")" "" "" "" "p99 < 20 ms"
  row "  logins/s meanwhile" "$(logins_per_sec "${name}_logins")" \
    "$(wrk_p99 "${name}_logins")" "logins alone, $LOGIN_FLOOD conns" "$alone" \
    "$(ratio "$(logins_per_sec "${name}_logins")" "$alone")" ">=25%"
}

print_accounts_summary() {
  local raw pg
  raw="$(tr ' ' '\n' <"$RESULTS/bcrypt.txt" | awk -F= '$1 == "checks/s" {printf "%.0f", $2}')"
  pg="$(pgbench_tps pgbench_book)"
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure)"
    row measurement ours p99_ms reference ref/s ratio target
    for c in 16 64 "$LOGIN_FLOOD"; do
      row "POST /auth/login, $c conns (logins/s)" \
        "$(logins_per_sec "login$c")" "$(wrk_p99 "login$c")" "bcrypt checks, all cores" "$raw" \
        "$(ratio "$(logins_per_sec "login$c")" "$raw")" ">=90%"
    done
    light_rows health "GET /"
    light_rows by_id "GET /flights/:id"
    for c in 16 64; do
      row "POST /bookings/, $c conns (req/s)" \
        "$(wrk_rps "book$c")" "$(wrk_p99 "book$c")" "pgbench booking tx, 16 cl" "$pg" \
        "$(ratio "$(wrk_rps "book$c")" "$pg")" ">=70%"
    done
    row "GET /flights/:id, 64 conns, beside 64 booking" \
      "$(wrk_rps by_id_during_book)" "$(wrk_p99 by_id_during_book)" "" "" "" "p99 < 20 ms"
    echo "flights whose seat count disagrees with their bookings: $OVERSOLD (must be 0)"
    echo "service: ${FLIGHT_BOOKING_BIN:-$BUILD_DIR/flight_booking}"
    echo "(1-minute load average: $LOAD_START at the start, $(cut -d' ' -f1 /proc/loadavg) at the end)"
  } | tee "$RESULTS/accounts_summary.txt"
}

accounts_main() {
  install_packages "${PACKAGES[@]}" wrk curl
  build_accounts_bench
  mkdir -p "$RESULTS"
  echo "Raw outputs: $RESULTS"
  LOAD_START="$(cut -d' ' -f1 /proc/loadavg)"
  start_cluster
  start_server "$BY_ID_DB" "$CLIENTS"
  measure_logins
  measure_bookings
  print_accounts_summary
}

# Sourcing it instead gives the functions above to a one-off script.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then accounts_main "$@"; fi
