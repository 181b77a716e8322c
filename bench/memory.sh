#!/usr/bin/env bash
# The service's memory while it streams long lists of passengers:
#   - BENCH_PASSENGERS passengers (200,000), four to a booking, seeded with SQL;
#   - one whole GET /passengers/ first (every loop's connection and statement
#     ready, as in steady use), then the resident memory idle, its peak
#     (VmHWM, reset just before) while four whole GET /passengers/ run at once
#     (curl to /dev/null), and 10 s after them; target: peak under 100 MB;
#   - time to the last byte of one whole list (best of 3) and its size.
#
# Run it in a network namespace of its own (it listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && BUILD_DIR=build bench/memory.sh'
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_CLIENTS, BENCH_PG_PORT,
# BENCH_JOBS), FLIGHT_BOOKING_BIN (nothing is built when set),
# BENCH_PASSENGERS (200000).
source "$(dirname "${BASH_SOURCE[0]}")/lib/lists_common.sh"

MEMORY_DB=flights_memory
PASSENGERS="${BENCH_PASSENGERS:-200000}"
PEAK_TARGET_KB=$((100 * 1000 * 1000 / 1024))  # 100 MB in KiB
LIST_URL="http://127.0.0.1:$SERVICE_PORT/passengers/"

seed_passengers() {
  echo "== seeding $PASSENGERS passengers on $((PASSENGERS / 4)) bookings"
  pg_sql "$WORK/pg" "$PG_PORT" "CREATE DATABASE \"$MEMORY_DB\" OWNER \"$DB_USER\""
  start_server "$MEMORY_DB" "$CLIENTS"  # its start-up creates the tables
  stop_server
  db_sql "$MEMORY_DB" "TRUNCATE bookings, passengers RESTART IDENTITY CASCADE;
    INSERT INTO bookings (created_at, updated_at, user_id, flight_id, status)
    SELECT now(), now(), 1 + g % 500, 1 + g % 1000, 'confirmed'
    FROM generate_series(1, $((PASSENGERS / 4))) AS g;
    INSERT INTO passengers (created_at, updated_at, booking_id, name, age, gender)
    SELECT now(), now(), 1 + (g - 1) / 4, 'Passenger number ' || g, 1 + g % 90,
           (ARRAY['male','female'])[1 + g % 2]
    FROM generate_series(1, $PASSENGERS) AS g;
    ANALYZE bookings; ANALYZE passengers;"
}

list_once() { curl -sf -o /dev/null "$LIST_URL"; }

measure_memory() {
  echo "== resident memory: idle, peak during four whole GET /passengers/, 10 s after"
  local pids=() start end
  start_server "$MEMORY_DB" "$CLIENTS"
  curl -sf -D "$RESULTS/passengers_headers.txt" -o "$RESULTS/passengers.json" "$LIST_URL"
  LIST_RECORDS="$(records "$RESULTS/passengers.json")" LIST_BYTES="$(wc -c <"$RESULTS/passengers.json")"
  rm -f "$RESULTS/passengers.json"
  [ "$LIST_RECORDS" = "$PASSENGERS" ] || {
    echo "GET /passengers/ gave $LIST_RECORDS passengers, not $PASSENGERS" >&2
    exit 1
  }
  sleep 2
  IDLE_KB="$(vm_kib VmRSS)"
  echo 5 >"/proc/$SERVER_PID/clear_refs"  # VmHWM starts again from here
  start="$(date +%s.%N)"
  for _ in 1 2 3 4; do list_once & pids+=($!); done
  wait "${pids[@]}"
  end="$(date +%s.%N)"
  FOUR_SECONDS="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')"
  PEAK_KB="$(vm_kib VmHWM)"
  sleep 10
  AFTER_KB="$(vm_kib VmRSS)"
  LIST_SECONDS="$(best_seconds 3 list_once)"
  THREADS="$(awk '$1 == "Threads:" {print $2}' "/proc/$SERVER_PID/status")"
  stop_server
}

print_memory_summary() {
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, commit" \
      "$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'); pool $CLIENTS; $THREADS threads)"
    echo "GET /passengers/, $PASSENGERS passengers: $LIST_BYTES bytes" \
      "($(grep -i '^transfer-encoding:' "$RESULTS/passengers_headers.txt" | tr -d '\r' || echo 'not chunked'))," \
      "$LIST_SECONDS s to the last byte (best of 3); four at once: $FOUR_SECONDS s"
    printf '%-36s %10s %9s %8s\n' "resident memory" KiB MiB MB
    local row
    for row in "idle|$IDLE_KB" "peak (VmHWM), four lists at once|$PEAK_KB" "10 s after them|$AFTER_KB"; do
      printf '%-36s %10s %9s %8s\n' "${row%|*}" "${row#*|}" "$(mib "${row#*|}")" \
        "$(awk -v k="${row#*|}" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }')"
    done
    echo "peak under 100 MB: $(meets "$PEAK_KB" "<" "$PEAK_TARGET_KB");" \
      "rise over idle: $(mib $((PEAK_KB - IDLE_KB))) MiB"
  } | tee "$RESULTS/summary.txt"
}

memory_main() {
  begin_lists_bench
  seed_passengers
  measure_memory
  print_memory_summary
}

memory_main "$@"
