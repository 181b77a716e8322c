#!/usr/bin/env bash
# The service's memory under a flood of large request bodies:
#   - BENCH_FLOOD_CONNECTIONS (2000) clients at once, each sending POST
#     /flights/ with a body of 1,048,575 bytes (1 MiB - 1, just inside the
#     body limit) in 64 KiB pieces every 250 ms (about 4 s a body), starting
#     again on a fresh connection until BENCH_FLOOD_SECONDS (20) have passed
#     (body_flood.py; one refused waits the second of its Retry-After);
#   - the resident memory idle (after a warm-up), with as many connections
#     open as the flood has that send nothing (what connections cost without
#     a body), its peak during the flood (VmHWM, reset just before) and 10 s
#     after; target: peak under the figure with the connections open plus
#     REQUEST_BODY_MEMORY_MB (SERVER_BODY_MEMORY_MB, default the service's
#     256);
#   - GET / every half second during the flood (curl, 2 s time-out), and GET /
#     and a POST /flights/ after it: the service must still answer.
#
# Run it in a network namespace of its own (it listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && BUILD_DIR=build bench/body_memory.sh'
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_PG_PORT, BENCH_JOBS),
# FLIGHT_BOOKING_BIN (nothing is built when set), BENCH_FLOOD_CONNECTIONS,
# BENCH_FLOOD_SECONDS, SERVER_BODY_MEMORY_MB (unset: the service's default).
source "$(dirname "${BASH_SOURCE[0]}")/lib/lists_common.sh"

FLOOD_CONNECTIONS="${BENCH_FLOOD_CONNECTIONS:-2000}"
FLOOD_SECONDS="${BENCH_FLOOD_SECONDS:-20}"
BODY_BYTES=1048575
PIECE_BYTES=65536
PIECE_INTERVAL_MS=250
BOUND_MB="${SERVER_BODY_MEMORY_MB:-256}"
ROOT_URL="http://127.0.0.1:$SERVICE_PORT/"

# Each client holds a descriptor, and so does the service for each of them.
raise_descriptor_limit() {
  local wanted=$((FLOOD_CONNECTIONS * 2 + 1024))
  if [ "$(ulimit -n)" -lt "$wanted" ]; then
    ulimit -n "$wanted" || {
      echo "cannot raise the descriptor limit to $wanted" >&2
      exit 1
    }
  fi
}

# warm_up: a few requests, three of them with a large body (a flight padded
# with 200,000 blanks), so that idle is measured after bodies have come and gone.
warm_up() {
  {
    printf '{"airline":"Warm",'
    head -c 200000 /dev/zero | tr '\0' ' '
    printf '"seats_available":1}'
  } >"$WORK/warm_body.json"
  for _ in 1 2 3; do
    curl -sf -o /dev/null "$ROOT_URL"
    curl -sf -o /dev/null -H 'Content-Type: application/json' --data-binary "@$WORK/warm_body.json" \
      "http://127.0.0.1:$SERVICE_PORT/flights/"
  done
}

# probe_root: GET / every half second until the file $WORK/flood_done appears;
# one line per probe: its status (000: no answer) and its time in seconds.
probe_root() {
  while [ ! -e "$WORK/flood_done" ]; do
    curl -s -o /dev/null -m 2 -w '%{http_code} %{time_total}\n' "$ROOT_URL" || true
    sleep 0.5
  done >"$RESULTS/probes.txt"
}

measure_flood() {
  echo "== $FLOOD_CONNECTIONS connections sending $BODY_BYTES-byte bodies for $FLOOD_SECONDS s"
  SERVER_ENV="${SERVER_BODY_MEMORY_MB:+REQUEST_BODY_MEMORY_MB=$SERVER_BODY_MEMORY_MB}"
  start_server "$BY_ID_DB" 16
  warm_up
  sleep 2
  IDLE_KB="$(vm_kib VmRSS)"
  python3 "$BENCH/py/body_flood.py" hold 127.0.0.1 "$SERVICE_PORT" "$FLOOD_CONNECTIONS" 6 \
    >"$RESULTS/hold.txt" &
  local hold_pid=$!
  sleep 5
  OPEN_KB="$(vm_kib VmRSS)"
  wait "$hold_pid"
  sleep 2
  echo 5 >"/proc/$SERVER_PID/clear_refs" # VmHWM starts again from here
  rm -f "$WORK/flood_done"
  probe_root &
  local probe_pid=$!
  python3 "$BENCH/py/body_flood.py" flood 127.0.0.1 "$SERVICE_PORT" "$FLOOD_CONNECTIONS" "$FLOOD_SECONDS" \
    "$BODY_BYTES" "$PIECE_BYTES" "$PIECE_INTERVAL_MS" | tee "$RESULTS/flood.txt"
  touch "$WORK/flood_done"
  wait "$probe_pid"
  PEAK_KB="$(vm_kib VmHWM)"
  kill -0 "$SERVER_PID" 2>/dev/null && ALIVE=yes || ALIVE=no
  sleep 10
  AFTER_KB="$(vm_kib VmRSS)"
  AFTER_ROOT="$(curl -s -o /dev/null -m 5 -w '%{http_code}' "$ROOT_URL" || true)"
  AFTER_POST="$(curl -s -o /dev/null -m 5 -w '%{http_code}' -H 'Content-Type: application/json' \
    -d '{"airline":"After","seats_available":1}' "http://127.0.0.1:$SERVICE_PORT/flights/" || true)"
  stop_server
}

print_flood_summary() {
  local bound_kb=$((BOUND_MB * 1024)) probes answered slowest
  probes="$(wc -l <"$RESULTS/probes.txt")"
  answered="$(awk '$1 == 200' "$RESULTS/probes.txt" | wc -l)"
  slowest="$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { printf "%.3f", m }' "$RESULTS/probes.txt")"
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, commit" \
      "$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?');" \
      "bound $BOUND_MB MiB; load $LOAD_START at the start)"
    echo "flood: $FLOOD_CONNECTIONS connections, $BODY_BYTES-byte bodies, $FLOOD_SECONDS s;" \
      "answers: $(cat "$RESULTS/flood.txt")"
    printf '%-36s %10s %9s\n' "resident memory" KiB MiB
    local row
    for row in "idle|$IDLE_KB" "$(cat "$RESULTS/hold.txt") connections, quiet|$OPEN_KB" "peak (VmHWM), during the flood|$PEAK_KB" "10 s after it|$AFTER_KB"; do
      printf '%-36s %10s %9s\n' "${row%|*}" "${row#*|}" "$(mib "${row#*|}")"
    done
    echo "peak under quiet connections + bound ($(mib $((OPEN_KB + bound_kb))) MiB):" \
      "$(meets "$PEAK_KB" "<" $((OPEN_KB + bound_kb)));" \
      "under idle + bound ($(mib $((IDLE_KB + bound_kb))) MiB): $(meets "$PEAK_KB" "<" $((IDLE_KB + bound_kb)));" \
      "rise over idle: $(mib $((PEAK_KB - IDLE_KB))) MiB"
    echo "GET / during the flood: $answered of $probes answered 200, slowest $slowest s;" \
      "process alive after it: $ALIVE; after it GET / $AFTER_ROOT, POST /flights/ $AFTER_POST"
  } | tee "$RESULTS/summary.txt"
}

body_memory_main() {
  raise_descriptor_limit
  begin_lists_bench
  measure_flood
  print_flood_summary
}

body_memory_main "$@"
