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

# The rate alone at each connection count, then light requests beside the
# heavier load for their latency: the neighbour takes CPU of its own, so the
# rate is not measured with it.
measure_logins() {
  echo "== POST /auth/login at 16 and 64 connections; GET / beside it; raw bcrypt rate"
  post /auth/signup '{"email":"bench@example.com","password":"bench-password"}' >/dev/null
  local url="http://127.0.0.1:$SERVICE_PORT/auth/login"
  # No warm-up, and a pause after each run: logins a finished run leaves
  # queued are still hashed, for clients that are gone, and would eat into
  # the next run's time.
  for c in 16 64; do
    WARMUP_SECONDS=0 CONNECTIONS=$c wrk_run "login$c" "$url" -s "$BENCH/login.lua" --timeout 10s
    sleep 4
  done
  wrk_beside health_during_login 4 "http://127.0.0.1:$SERVICE_PORT/"
  WARMUP_SECONDS=0 CONNECTIONS=64 wrk_run login_beside "$url" -s "$BENCH/login.lua" --timeout 10s
  wait "$BESIDE_PID"
  sleep 4
  stop_server
  "$BUILD_DIR/bench/bcrypt_bench" "$SECONDS_EACH" >"$RESULTS/bcrypt.txt"
  cat "$RESULTS/bcrypt.txt"
}

measure_bookings() {
  echo "== POST /bookings/ at 16 and 64 connections; GET /flights/:id beside it; pgbench"
  start_server "$BY_ID_DB" "$CLIENTS"
  seed_bookings "$BY_ID_DB"
  local url="http://127.0.0.1:$SERVICE_PORT/"
  for c in 16 64; do
    CONNECTIONS=$c wrk_run "book$c" "$url" -s "$BENCH/book.lua"
  done
  wrk_beside by_id_during_book 64 "$url" -s "$BENCH/by_id.lua"
  CONNECTIONS=64 wrk_run book_beside "$url" -s "$BENCH/book.lua"
  wait "$BESIDE_PID"
  stop_server
  pgbench_run pgbench_book "$BY_ID_DB" "$BENCH/pgbench_book.sql"
  OVERSOLD="$(oversold "$BY_ID_DB")"
}

logins_per_sec() { awk '/^Logins\/sec:/ {printf "%.0f", $2}' "$RESULTS/$1.txt"; }

print_accounts_summary() {
  local raw pg
  raw="$(tr ' ' '\n' <"$RESULTS/bcrypt.txt" | awk -F= '$1 == "checks/s" {printf "%.0f", $2}')"
  pg="$(pgbench_tps pgbench_book)"
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure)"
    printf '%-40s %9s %8s | %-26s %7s | %6s  %s\n' measurement ours p99_ms reference ref/s ratio target
    for c in 16 64; do
      printf '%-40s %9s %8s | %-26s %7s | %6s  %s\n' "POST /auth/login, $c conns (logins/s)" \
        "$(logins_per_sec "login$c")" "$(wrk_p99 "login$c")" "bcrypt checks, all cores" "$raw" \
        "$(ratio "$(logins_per_sec "login$c")" "$raw")" ">=90%"
    done
    printf '%-40s %9s %8s | %s\n' "GET /, 4 conns, beside 64 logging in" \
      "$(wrk_rps health_during_login)" "$(wrk_p99 health_during_login)" "target p99 < 20 ms"
    for c in 16 64; do
      printf '%-40s %9s %8s | %-26s %7s | %6s  %s\n' "POST /bookings/, $c conns (req/s)" \
        "$(wrk_rps "book$c")" "$(wrk_p99 "book$c")" "pgbench booking tx, 16 cl" "$pg" \
        "$(ratio "$(wrk_rps "book$c")" "$pg")" ">=70%"
    done
    printf '%-40s %9s %8s | %s\n' "GET /flights/:id, 64 conns, beside 64 booking" \
      "$(wrk_rps by_id_during_book)" "$(wrk_p99 by_id_during_book)" "target p99 < 20 ms"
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
