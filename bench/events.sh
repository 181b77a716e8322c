#!/usr/bin/env bash
# What the booking event log costs a booking, and how fast its webhooks go out: POST /bookings/
# (lua/book.lua, random flights of 1000) on one service build and one database, in three ways:
#   bare       the log's triggers disabled: no event, no delivery (what bookings cost before)
#   log        the log written, WEBHOOK_URLS empty: no delivery
#   delivered  the log written and every event POSTed to one receiver on loopback
#              (tests/webhooks/receiver.mjs, which verifies each with standardwebhooks)
# in the order bare log delivered delivered log bare. Then the delivery rate: 20000 pending
# deliveries of logged events, added at once, sent to the receiver by one instance
# (WEBHOOK_MAX_IN_FLIGHT 8 and 64), timed from the start until none is pending. The service
# runs under `taskset -c 0-3`, wrk on 4-7, the receiver on 8-9, PostgreSQL on 10-14.
#
#   unshare -n bash -c 'ip link set lo up && FLIGHT_BOOKING_BIN=$PWD/build/flight_booking bench/events.sh'
#
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_SECONDS, BENCH_CONNECTIONS, BENCH_CLIENTS,
# BENCH_PG_PORT, FLIGHT_BOOKING_BIN: when set, nothing is built), and BENCH_BACKLOG (20000).
BENCH_WRK_THREADS="${BENCH_WRK_THREADS:-4}"
source "$(dirname "${BASH_SOURCE[0]}")/run.sh"

SERVICE_CPUS=0-3
WRK_CPUS=4-7
RECEIVER_CPUS=8-9
PG_CPUS=10-14
BACKLOG="${BENCH_BACKLOG:-20000}"
RECEIVER_CONTROL=18091
RECEIVER_PORT=18092
HOOK_URL="http://127.0.0.1:$RECEIVER_PORT/hooks"
SECRET="whsec_$(openssl rand -base64 32)"
RECEIVER_PID=""

build_service() {
  [ -z "${FLIGHT_BOOKING_BIN:-}" ] || return 0
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD_DIR" -j "${BENCH_JOBS:-6}" --target flight_booking
}

triggers() { # ENABLE|DISABLE
  db_sql "$BY_ID_DB" "ALTER TABLE bookings $1 TRIGGER booking_events_of_bookings" >/dev/null
}

pending() { db_sql "$BY_ID_DB" "SELECT count(*) FROM webhook_deliveries WHERE state = 'pending'"; }

# measure NAME: the bookings of one way.
measure() {
  local name="$1" env="WEBHOOK_SECRET=$SECRET"
  echo "== $name"
  case "$name" in
    bare*) triggers DISABLE ;;
    *) triggers ENABLE ;;
  esac
  case "$name" in delivered*) env+=$'\n'"WEBHOOK_URLS=$HOOK_URL" ;; esac
  SERVER_ENV="$env" start_server "$BY_ID_DB" "$CLIENTS"
  wrk_run "$name" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/book.lua"
  # Delivered runs hand their backlog over before the next way starts.
  for _ in $(seq 600); do [ "$(pending)" = 0 ] && break; sleep 0.2; done
  stop_server
}

# drain INFLIGHT: BACKLOG deliveries made pending at once, and the seconds until none is.
drain() {
  local inflight="$1" digest start end
  digest="$(printf '%s' "$HOOK_URL" | sha256sum | cut -d' ' -f1)"
  db_sql "$BY_ID_DB" "TRUNCATE webhook_deliveries;
    INSERT INTO webhook_deliveries (event_id, endpoint, state, attempts, created_at, next_attempt_at)
    SELECT id, '$digest', 'pending', 0, now(), now() FROM booking_events ORDER BY id LIMIT $BACKLOG" >/dev/null
  start="$(date +%s.%N)"
  SERVER_ENV="WEBHOOK_SECRET=$SECRET"$'\n'"WEBHOOK_URLS=$HOOK_URL"$'\n'"WEBHOOK_MAX_IN_FLIGHT=$inflight" \
    start_server "$BY_ID_DB" "$CLIENTS"
  for _ in $(seq 3000); do [ "$(pending)" = 0 ] && break; sleep 0.1; done
  end="$(date +%s.%N)"
  stop_server
  local sent
  sent="$(db_sql "$BY_ID_DB" "SELECT count(*) FROM webhook_deliveries WHERE state = 'acknowledged'")"
  awk -v n="$sent" -v a="$start" -v b="$end" -v f="$inflight" \
    'BEGIN { printf "in flight %-4s %6d acknowledged in %6.2f s: %7.0f deliveries/s\n", f, n, b - a, n / (b - a) }' |
    tee -a "$RESULTS/events_drain.txt"
}

line() { # NAME
  printf '%-12s %10s %8s %8s\n' "$1" "$(wrk_rps "$1")" "$(wrk_p50 "$1")" "$(wrk_p99 "$1")"
}
wrk_p50() { to_ms "$(awk '$1 == "50%" {print $2}' "$RESULTS/$1.txt")"; }

main() {
  install_packages "${PACKAGES[@]}" wrk curl util-linux
  install_npm_tools webhooks
  build_service
  mkdir -p "$RESULTS"
  echo "Raw outputs: $RESULTS"
  taskset -pc "$PG_CPUS" $$ >/dev/null
  export SERVER_PREFIX="taskset -c $SERVICE_CPUS" WRK_PREFIX="taskset -c $WRK_CPUS"
  LOAD_START="$(cut -d' ' -f1 /proc/loadavg)"
  start_cluster
  taskset -c "$RECEIVER_CPUS" node "$ROOT/tests/webhooks/receiver.mjs" "$RECEIVER_CONTROL" \
    "$RECEIVER_PORT" "$SECRET" >"$WORK/receiver.log" 2>&1 &
  RECEIVER_PID=$!
  trap 'stop_pid "$RECEIVER_PID"; cleanup' EXIT
  SERVER_JWT_SECRET="$(random_secret)"
  start_server "$BY_ID_DB" "$CLIENTS"
  seed_bookings "$BY_ID_DB"
  stop_server
  local order=(bare log delivered delivered2 log2 bare2)
  for name in "${order[@]}"; do measure "$name"; done
  triggers ENABLE
  local bare log delivered
  bare=$((($(wrk_rps bare) + $(wrk_rps bare2)) / 2))
  log=$((($(wrk_rps log) + $(wrk_rps log2)) / 2))
  delivered=$((($(wrk_rps delivered) + $(wrk_rps delivered2)) / 2))
  : >"$RESULTS/events_drain.txt"
  drain 8
  drain 64
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores; service on CPUs $SERVICE_CPUS," \
      "wrk -t$WRK_THREADS -c$CONNECTIONS on $WRK_CPUS, receiver on $RECEIVER_CPUS, PostgreSQL on $PG_CPUS;" \
      "${SECONDS_EACH}s per figure; DB_POOL_SIZE $CLIENTS)"
    printf '%-12s %10s %8s %8s\n' run "POST/s" p50_ms p99_ms
    for name in "${order[@]}"; do line "$name"; done
    echo "bookings with the log: $log/s against $bare/s bare, $(ratio "$log" "$bare")"
    echo "bookings with the log and one receiver: $delivered/s against $bare/s bare, $(ratio "$delivered" "$bare")"
    echo "events: $(db_sql "$BY_ID_DB" "SELECT count(*) FROM booking_events"), receiver took" \
      "$(curl -s "http://127.0.0.1:$RECEIVER_CONTROL/received" | grep -o '"status":204' | wc -l) verified"
    cat "$RESULTS/events_drain.txt"
    echo "oversold flights: $(oversold "$BY_ID_DB")"
    echo "(1-minute load average: $LOAD_START at the start, $(cut -d' ' -f1 /proc/loadavg) at the end)"
  } | tee "$RESULTS/events_summary.txt"
}

main "$@"
