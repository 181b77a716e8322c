#!/usr/bin/env bash
# Login and booking throughput, each beside its reference measured in the
# same run: the raw bcrypt rate of this machine for logins, pgbench running
# the booking transaction for bookings. Also the latency of light requests
# while the heavy ones run, and an oversell check afterwards.
#
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_SECONDS, BENCH_PG_PORT, BENCH_JOBS).
source "$(dirname "${BASH_SOURCE[0]}")/run.sh"


build_accounts_bench() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD_DIR" -j "${BENCH_JOBS:-$(nproc)}" --target flight_booking bcrypt_bench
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

measure_logins() {
  echo "== POST /auth/login at 16 and 64 connections, GET / beside it; raw bcrypt rate"
  post /auth/signup '{"email":"bench@example.com","password":"bench-password"}' >/dev/null
  for c in 16 64; do
    wrk_beside "health_during_login$c" 4 "http://127.0.0.1:$SERVICE_PORT/"
    CONNECTIONS=$c wrk_run "login$c" "http://127.0.0.1:$SERVICE_PORT/auth/login" -s "$BENCH/login.lua"
    wait "$BESIDE_PID"
  done
  stop_server
  "$BUILD_DIR/bench/bcrypt_bench" "$SECONDS_EACH" >"$RESULTS/bcrypt.txt"
  cat "$RESULTS/bcrypt.txt"
}

measure_bookings() {
  echo "== POST /bookings/ at 16 and 64 connections, GET /flights/:id beside it; pgbench"
  start_server "$BY_ID_DB" "$CLIENTS"
  seed_bookings "$BY_ID_DB"
  for c in 16 64; do
    wrk_beside "by_id_during_book$c" 64 "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/by_id.lua"
    CONNECTIONS=$c wrk_run "book$c" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/book.lua"
    wait "$BESIDE_PID"
  done
  stop_server
  pgbench_run pgbench_book "$BY_ID_DB" "$BENCH/pgbench_book.sql"
  OVERSOLD="$(oversold "$BY_ID_DB")"
}

print_accounts_summary() {
  local raw
  raw="$(tr ' ' '\n' <"$RESULTS/bcrypt.txt" | awk -F= '$1 == "checks/s" {printf "%.0f", $2}')"
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure)"
    printf '%-36s %9s %8s | %-28s %9s | %6s  %s\n' measurement ours p99_ms reference ref/s ratio target
    for c in 16 64; do
      printf '%-36s %9s %8s | %-28s %9s | %6s  %s\n' "POST /auth/login, $c conns (req/s)" \
        "$(wrk_rps "login$c")" "$(wrk_p99 "login$c")" "bcrypt checks, all cores" "$raw" \
        "$(ratio "$(wrk_rps "login$c")" "$raw")" ">=90%"
      printf '%-36s %9s %8s |\n' "  GET / beside it, 4 conns" \
        "$(wrk_rps "health_during_login$c")" "$(wrk_p99 "health_during_login$c")"
    done
    for c in 16 64; do
      printf '%-36s %9s %8s | %-28s %9s | %6s  %s\n' "POST /bookings/, $c conns (req/s)" \
        "$(wrk_rps "book$c")" "$(wrk_p99 "book$c")" "pgbench booking tx, 16 cl" \
        "$(pgbench_tps pgbench_book)" "$(ratio "$(wrk_rps "book$c")" "$(pgbench_tps pgbench_book)")" ">=70%"
      printf '%-36s %9s %8s |\n' "  GET /flights/:id beside it, 64 conns" \
        "$(wrk_rps "by_id_during_book$c")" "$(wrk_p99 "by_id_during_book$c")"
    done
    echo "flights whose seat count disagrees with their bookings: $OVERSOLD (must be 0)"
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

accounts_main "$@"
