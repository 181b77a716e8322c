#!/usr/bin/env bash
# What an Idempotency-Key costs a booking, what a cancellation costs, and the
# space the kept keys take, all in one run on one service:
#  1. POST /bookings/ with a fresh Idempotency-Key on every request
#     (book_keyed.lua) against the same without the header (book.lua), in the
#     order plain, keyed, keyed, plain; then every keyed booking must have
#     kept its key, and every flight's seats must match its bookings.
#  2. Cycles of a booking and its cancellation (book_cancel.lua: POST
#     /bookings/, then DELETE /bookings/<its id>) against pgbench running the
#     same statements (pgbench_book_cancel.sql) at the pool's client count;
#     then every flight's seats must match its confirmed bookings.
#  3. The bytes a kept key takes, table and indexes, from the keys of step 1,
#     and what a day of keys at the keyed booking rate comes to (keys are kept
#     24 h unless IDEMPOTENCY_KEY_TTL_HOURS says otherwise).
#
# Run it in a network namespace of its own (it listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && bench/idempotency.sh'
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_SECONDS, BENCH_CONNECTIONS,
# BENCH_CLIENTS, BENCH_PG_PORT, BENCH_JOBS). FLIGHT_BOOKING_BIN, when set, is
# the service measured and nothing is built; otherwise flight_booking is built
# (Release) in BUILD_DIR.
source "$(dirname "${BASH_SOURCE[0]}")/run.sh"

build_idempotency_bench() {
  [ -z "${FLIGHT_BOOKING_BIN:-}" ] || return 0
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD_DIR" -j "${BENCH_JOBS:-$(nproc)}" --target flight_booking
}

# token_of EMAIL: signs EMAIL up and prints its token.
token_of() {
  post /auth/signup "{\"email\":\"$1\",\"password\":\"pw\"}" >/dev/null
  post /auth/login "{\"email\":\"$1\",\"password\":\"pw\"}" | sed 's/.*"token":"\([^"]*\)".*/\1/'
}

user_id() { db_sql "$BY_ID_DB" "SELECT id FROM users WHERE email = '$1'"; }

# Flights whose seat count disagrees with their confirmed bookings (must be 0).
unbalanced_seats() {
  db_sql "$BY_ID_DB" "SELECT count(*) FROM flights f WHERE f.seats_available < 0
    OR f.seats_available <> $SEATS_EACH - (SELECT count(*) FROM bookings b
                                           WHERE b.flight_id = f.id AND b.status = 'confirmed')"
}

# Bookers: TOKEN books without keys (book.lua, book_cancel.lua), KEYED_TOKEN
# with them, so that the keyed user's bookings are the bookings made with keys.
prepare() {
  start_server "$BY_ID_DB" "$CLIENTS"
  seed_bookings "$BY_ID_DB"
  KEYED_TOKEN="$(token_of keyed@example.com)"
  BOOKER_ID="$(user_id booker@example.com)"
  KEYED_ID="$(user_id keyed@example.com)"
}

measure_keys() {
  echo "== POST /bookings/ without and with an Idempotency-Key, order plain keyed keyed plain"
  local url="http://127.0.0.1:$SERVICE_PORT/"
  wrk_run book_plain_r1 "$url" -s "$BENCH/lua/book.lua"
  TOKEN="$KEYED_TOKEN" wrk_run book_keyed_r1 "$url" -s "$BENCH/lua/book_keyed.lua"
  TOKEN="$KEYED_TOKEN" wrk_run book_keyed_r2 "$url" -s "$BENCH/lua/book_keyed.lua"
  wrk_run book_plain_r2 "$url" -s "$BENCH/lua/book.lua"
  KEYS="$(db_sql "$BY_ID_DB" "SELECT count(*) FROM idempotency_keys")"
  KEYED_BOOKINGS="$(db_sql "$BY_ID_DB" "SELECT count(*) FROM bookings WHERE user_id = $KEYED_ID")"
  UNFINISHED_KEYS="$(db_sql "$BY_ID_DB" "SELECT count(*) FROM idempotency_keys WHERE status <> 200")"
  UNBALANCED_KEYS="$(unbalanced_seats)"
  KEYS_BYTES="$(db_sql "$BY_ID_DB" "SELECT pg_total_relation_size('idempotency_keys')")"
  KEYS_TABLE_BYTES="$(db_sql "$BY_ID_DB" "SELECT pg_relation_size('idempotency_keys')")"
  # Each key is written twice (claimed, then its answer kept): the first
  # version stays until vacuum makes its space reusable.
  KEYS_DEAD="$(db_sql "$BY_ID_DB" \
    "SELECT n_dead_tup FROM pg_stat_user_tables WHERE relname = 'idempotency_keys'")"
  KEY_BODY_BYTES="$(db_sql "$BY_ID_DB" \
    "SELECT round(avg(octet_length(scope) + octet_length(request_hash) + octet_length(body)))
     FROM idempotency_keys")"
}

measure_cancellations() {
  echo "== booking then cancellation, $CONNECTIONS connections; pgbench, $CLIENTS clients"
  wrk_run cycle "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/book_cancel.lua"
  stop_server
  PGPASSWORD="$DB_PASSWORD" "$PG_BIN/pgbench" -h 127.0.0.1 -p "$PG_PORT" -U "$DB_USER" -n \
    -M prepared -c "$CLIENTS" -j 2 -T "$SECONDS_EACH" -D uid="$BOOKER_ID" \
    -f "$BENCH/sql/pgbench_book_cancel.sql" "$BY_ID_DB" >"$RESULTS/pgbench_cycle.txt" 2>&1 || {
    cat "$RESULTS/pgbench_cycle.txt" >&2
    exit 1
  }
  UNBALANCED_CYCLES="$(unbalanced_seats)"
  CANCELLED="$(db_sql "$BY_ID_DB" "SELECT count(*) FROM bookings WHERE status = 'cancelled'")"
}

lua_value() { awk -v k="$2:" '$1 == k {print $2}' "$RESULTS/$1.txt"; }

# human BYTES: in MB below a GB, else in GB.
human() {
  awk -v b="$1" 'BEGIN { if (b >= 1e9) printf "%.1f GB", b / 1e9; else printf "%.0f MB", b / 1e6 }'
}

print_idempotency_summary() {
  local p1 p2 k1 k2 plain keyed cycles pg perKey day
  p1="$(wrk_rps book_plain_r1)" p2="$(wrk_rps book_plain_r2)"
  k1="$(wrk_rps book_keyed_r1)" k2="$(wrk_rps book_keyed_r2)"
  plain=$(((p1 + p2) / 2)) keyed=$(((k1 + k2) / 2))
  cycles="$(lua_value cycle Cycles/sec | cut -d. -f1)"
  pg="$(pgbench_tps pgbench_cycle)"
  perKey="$(awk -v b="$KEYS_BYTES" -v n="$KEYS" 'BEGIN { if (n > 0) printf "%.0f", b / n; else print 0 }')"
  day="$(awk -v b="$perKey" -v r="$keyed" 'BEGIN { printf "%.0f", b * r * 86400 }')"
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure;" \
      "wrk -t$WRK_THREADS -c$CONNECTIONS; DB_POOL_SIZE and pgbench clients $CLIENTS)"
    printf '%-40s %9s %12s %14s | %-24s %7s | %6s  %s\n' measurement "ours/s" "rounds" \
      "p99 ms" reference "ref/s" ratio target
    printf '%-40s %9s %12s %14s | %-24s %7s | %6s  %s\n' "POST /bookings/ with Idempotency-Key" \
      "$keyed" "$k1/$k2" "$(wrk_p99 book_keyed_r1)/$(wrk_p99 book_keyed_r2)" \
      "POST /bookings/, no key" "$plain" "$(ratio "$keyed" "$plain")" ">=85%"
    printf '%-40s %9s %12s %14s | %-24s %7s | %6s  %s\n' "booking + cancellation (cycles)" \
      "$cycles" "" "$(wrk_p99 cycle)" "pgbench, same statements" "$pg" "$(ratio "$cycles" "$pg")" "-"
    echo "  plain rounds p99 ms: $(wrk_p99 book_plain_r1)/$(wrk_p99 book_plain_r2)" \
      "(the cycle's p99 is over both of its requests)"
    echo "  cycle run: $(lua_value cycle Bookings) bookings, $(lua_value cycle Cancellations)" \
      "cancellations, $(lua_value cycle Refused) answers not 200, $(lua_value cycle Unreadable) unreadable"
    echo "keys kept: $KEYS; bookings made with keys: $KEYED_BOOKINGS (must be equal);" \
      "keys without an answer: $UNFINISHED_KEYS (must be 0)"
    echo "flights whose seats disagree with their confirmed bookings: after the keyed runs" \
      "$UNBALANCED_KEYS, after the cycles $UNBALANCED_CYCLES (must be 0); bookings cancelled: $CANCELLED"
    echo "space per key: $perKey bytes with its indexes ($KEYS_BYTES bytes for $KEYS keys;" \
      "table alone $KEYS_TABLE_BYTES; scope, hash and answer average $KEY_BODY_BYTES bytes;" \
      "dead row versions $KEYS_DEAD)"
    echo "a day of keys at this rate ($keyed keyed bookings/s): $(human "$day")"
    echo "service: ${FLIGHT_BOOKING_BIN:-$BUILD_DIR/flight_booking}"
    echo "(1-minute load average: $LOAD_START at the start, $(cut -d' ' -f1 /proc/loadavg) at the end)"
  } | tee "$RESULTS/idempotency_summary.txt"
}

idempotency_main() {
  install_packages "${PACKAGES[@]}" wrk curl
  build_idempotency_bench
  mkdir -p "$RESULTS"
  echo "Raw outputs: $RESULTS"
  LOAD_START="$(cut -d' ' -f1 /proc/loadavg)"
  start_cluster
  prepare
  measure_keys
  measure_cancellations
  print_idempotency_summary
}

idempotency_main "$@"
