#!/usr/bin/env bash
# What holds cost, and what the sweep of many expired holds costs the reads beside it, in one
# run on one service:
#  1. POST /bookings/ without "hold" (book.lua) against holds each paid in full at once
#     (hold_pay.lua: POST /bookings/ with "hold": true, then POST /transactions/ of its
#     amount_due, which confirms it; BENCH_HOLDERS users, 64 unless set, in turn), in the order
#     plain, holds, holds, plain; then every flight's seats must match its confirmed and held
#     bookings.
#  2. With BASELINE_BIN set (another build of the service, such as main's), POST /bookings/
#     and GET /flights/:id on it and on this one, in the order A B B A: what the change costs a
#     request that uses no hold.
#  3. The sweep of 100,000 holds past their time, made at once in one transaction: the time
#     until none is left unexpired, and GET /flights/:id (by_id.lua) meanwhile against the same
#     without a sweep; then every flight's seats must match again.
#
# Run it in a network namespace of its own (it listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && bench/holds.sh'
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_SECONDS, BENCH_CONNECTIONS, BENCH_CLIENTS,
# BENCH_PG_PORT, BENCH_JOBS, FLIGHT_BOOKING_BIN), BASELINE_BIN, BENCH_SWEPT_HOLDS (100000),
# BENCH_HOLDERS (64).
source "$(dirname "${BASH_SOURCE[0]}")/run.sh"

SWEPT_HOLDS="${BENCH_SWEPT_HOLDS:-100000}"
HOLDERS="${BENCH_HOLDERS:-64}"
# Every connection's holds are paid before the next: far fewer than this are open at once.
SERVER_ENV="HOLDS_PER_USER=1000"
# One secret for every start, so that the tokens outlive a restart (the baseline's rounds).
SERVER_JWT_SECRET="$(random_secret)"

# token_of EMAIL: signs EMAIL up and prints its token.
token_of() {
  post /auth/signup "{\"email\":\"$1\",\"password\":\"pw\"}" >/dev/null
  post /auth/login "{\"email\":\"$1\",\"password\":\"pw\"}" | sed 's/.*"token":"\([^"]*\)".*/\1/'
}

# HOLDERS users, whose tokens hold_pay.lua takes in turn: holds of one user wait for each
# other (the per-user limit is checked under a lock of the user's), as a client's would.
holders() {
  local i tokens=""
  for i in $(seq "$HOLDERS"); do tokens="$tokens $(token_of "holder$i@example.com")"; done
  TOKENS="${tokens# }"
  export TOKENS
}

build_holds_bench() {
  [ -z "${FLIGHT_BOOKING_BIN:-}" ] || return 0
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD_DIR" -j "${BENCH_JOBS:-$(nproc)}" --target flight_booking
}

# Flights whose seat count disagrees with their confirmed and held bookings (must be 0).
unbalanced_seats() {
  db_sql "$BY_ID_DB" "SELECT count(*) FROM flights f WHERE f.seats_available < 0
    OR f.seats_available <> $SEATS_EACH - (SELECT count(*) FROM bookings b
       WHERE b.flight_id = f.id AND b.status IN ('confirmed', 'held'))"
}

lua_value() { awk -v k="$2:" '$1 == k {print $2}' "$RESULTS/$1.txt"; }

measure_holds() {
  echo "== POST /bookings/ plain against hold + payment, order plain holds holds plain"
  local url="http://127.0.0.1:$SERVICE_PORT/"
  wrk_run book_r1 "$url" -s "$BENCH/lua/book.lua"
  wrk_run hold_pay_r1 "$url" -s "$BENCH/lua/hold_pay.lua"
  wrk_run hold_pay_r2 "$url" -s "$BENCH/lua/hold_pay.lua"
  wrk_run book_r2 "$url" -s "$BENCH/lua/book.lua"
  UNBALANCED_HOLDS="$(unbalanced_seats)"
  STILL_HELD="$(db_sql "$BY_ID_DB" "SELECT count(*) FROM bookings WHERE status = 'held'")"
}

# measure_baseline: plain bookings and lookups on BASELINE_BIN (A) and this build (B), A B B A.
measure_baseline() {
  [ -n "${BASELINE_BIN:-}" ] || return 0
  echo "== POST /bookings/ and GET /flights/:id on $BASELINE_BIN (A) and this build (B), A B B A"
  stop_server
  local round bin url="http://127.0.0.1:$SERVICE_PORT/"
  for round in A1 B1 B2 A2; do
    case "$round" in A*) bin="$BASELINE_BIN" ;; *) bin="${FLIGHT_BOOKING_BIN:-$BUILD_DIR/flight_booking}" ;; esac
    FLIGHT_BOOKING_BIN="$bin" start_server "$BY_ID_DB" "$CLIENTS"
    wrk_run "base_book_$round" "$url" -s "$BENCH/lua/book.lua"
    wrk_run "base_by_id_$round" "$url" -s "$BENCH/lua/by_id.lua"
    stop_server
  done
  start_server "$BY_ID_DB" "$CLIENTS"
}

# 100,000 holds past their time on the 1000 flights, their seats taken, in one transaction.
make_overdue_holds() {
  db_sql "$BY_ID_DB" "BEGIN;
    WITH made AS (INSERT INTO bookings (created_at, updated_at, user_id, flight_id, status)
      SELECT now(), now(), 1, 1 + g % 1000, 'held' FROM generate_series(1, $SWEPT_HOLDS) g
      RETURNING id, user_id, flight_id)
    INSERT INTO booking_holds (booking_id, user_id, flight_id, expires_at, amount_due)
      SELECT id, user_id, flight_id, now() - interval '1 second', 100 FROM made;
    UPDATE flights SET seats_available = seats_available - ($SWEPT_HOLDS / 1000);
    COMMIT;" >/dev/null
}

# Holds past their time and not yet expired.
open_holds() {
  db_sql "$BY_ID_DB" "SELECT count(*) FROM booking_holds WHERE expired_at IS NULL
    AND expires_at <= now()"
}

measure_sweep() {
  echo "== GET /flights/:id alone, then during the sweep of $SWEPT_HOLDS expired holds"
  local url="http://127.0.0.1:$SERVICE_PORT/" start end wrk_pid
  WARMUP_SECONDS=2 wrk_run by_id_quiet "$url" -s "$BENCH/lua/by_id.lua"
  make_overdue_holds
  start="$(date +%s.%N)"
  WARMUP_SECONDS=0 wrk_run by_id_sweep "$url" -s "$BENCH/lua/by_id.lua" &
  wrk_pid=$!
  for _ in $(seq 1200); do
    [ "$(open_holds)" = 0 ] && break
    sleep 0.05
  done
  end="$(date +%s.%N)"
  wait "$wrk_pid"
  SWEEP_SECONDS="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')"
  LEFT_OPEN="$(open_holds)"
  UNBALANCED_SWEEP="$(unbalanced_seats)"
}

print_holds_summary() {
  local p1 p2 h1 h2 plain holds
  p1="$(wrk_rps book_r1)" p2="$(wrk_rps book_r2)"
  h1="$(lua_value hold_pay_r1 Cycles/sec | cut -d. -f1)"
  h2="$(lua_value hold_pay_r2 Cycles/sec | cut -d. -f1)"
  plain=$(((p1 + p2) / 2)) holds=$(((h1 + h2) / 2))
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure;" \
      "wrk -t$WRK_THREADS -c$CONNECTIONS; DB_POOL_SIZE $CLIENTS)"
    echo "POST /bookings/ plain: $plain/s ($p1/$p2), p99 ms $(wrk_p99 book_r1)/$(wrk_p99 book_r2)"
    echo "hold + payment cycles: $holds/s ($h1/$h2; $(ratio "$holds" "$plain") of plain bookings)," \
      "p99 ms over both requests $(wrk_p99 hold_pay_r1)/$(wrk_p99 hold_pay_r2);" \
      "answers not 200: $(lua_value hold_pay_r1 Refused)/$(lua_value hold_pay_r2 Refused)"
    echo "after them: flights whose seats disagree $UNBALANCED_HOLDS (must be 0), bookings still" \
      "held $STILL_HELD (at most one per connection and run, warm-ups included, cut off by its end)"
    if [ -n "${BASELINE_BIN:-}" ]; then
      echo "without holds, A = $BASELINE_BIN, B = this build (A1 B1 B2 A2):"
      echo "  POST /bookings/  req/s $(wrk_rps base_book_A1) $(wrk_rps base_book_B1)" \
        "$(wrk_rps base_book_B2) $(wrk_rps base_book_A2); p99 ms $(wrk_p99 base_book_A1)" \
        "$(wrk_p99 base_book_B1) $(wrk_p99 base_book_B2) $(wrk_p99 base_book_A2)"
      echo "  GET /flights/:id req/s $(wrk_rps base_by_id_A1) $(wrk_rps base_by_id_B1)" \
        "$(wrk_rps base_by_id_B2) $(wrk_rps base_by_id_A2); p99 ms $(wrk_p99 base_by_id_A1)" \
        "$(wrk_p99 base_by_id_B1) $(wrk_p99 base_by_id_B2) $(wrk_p99 base_by_id_A2)"
    fi
    echo "sweep of $SWEPT_HOLDS expired holds: ${SWEEP_SECONDS} s until none was left" \
      "(left open: $LEFT_OPEN); flights whose seats disagree after it: $UNBALANCED_SWEEP (must be 0)"
    echo "GET /flights/:id alone $(wrk_rps by_id_quiet)/s p99 $(wrk_p99 by_id_quiet) ms;" \
      "during the sweep (the first ${SECONDS_EACH} s from its start) $(wrk_rps by_id_sweep)/s" \
      "p99 $(wrk_p99 by_id_sweep) ms"
    echo "service: ${FLIGHT_BOOKING_BIN:-$BUILD_DIR/flight_booking}"
    echo "(1-minute load average: $LOAD_START at the start, $(cut -d' ' -f1 /proc/loadavg) at the end)"
  } | tee "$RESULTS/holds_summary.txt"
}

holds_main() {
  install_packages "${PACKAGES[@]}" wrk curl
  build_holds_bench
  mkdir -p "$RESULTS"
  echo "Raw outputs: $RESULTS"
  LOAD_START="$(cut -d' ' -f1 /proc/loadavg)"
  start_cluster
  start_server "$BY_ID_DB" "$CLIENTS"
  seed_bookings "$BY_ID_DB"
  holders
  measure_holds
  measure_baseline
  measure_sweep
  print_holds_summary
}

holds_main "$@"
