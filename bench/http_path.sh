#!/usr/bin/env bash
# GET / and GET /flights/:id on one or more builds of flight_booking, in the
# order given (A B B A to compare two), with the epoll server's GET / before,
# between and after them as the floor; then operator new calls per request on
# each distinct build (alloc_count preloaded, wrk -c4 for BENCH_ALLOC_SECONDS).
# Builds epoll_server and alloc_count in BUILD_DIR, nothing else.
#
#   HTTP_PATH_BINS="old/flight_booking new/flight_booking new/flight_booking old/flight_booking" \
#     bench/http_path.sh
source "$(dirname "${BASH_SOURCE[0]}")/run.sh"

BINS="${HTTP_PATH_BINS:-$BUILD_DIR/flight_booking}"
ALLOC_SECONDS="${BENCH_ALLOC_SECONDS:-3}"

# allocations_now: the preloaded counter's figure, asked of the running service.
allocations_now() {
  local log="$WORK/server-$BY_ID_DB-$CLIENTS/stderr.log" before
  before="$(grep -c '^allocations=' "$log")"
  kill -USR2 "$SERVER_PID"
  for _ in $(seq 50); do
    [ "$(grep -c '^allocations=' "$log")" -gt "$before" ] && break
    sleep 0.1
  done
  grep '^allocations=' "$log" | tail -1 | cut -d= -f2
}

# measure_allocations BIN NAME URL [wrk args]: operator new calls per request.
measure_allocations() {
  local bin="$1" name="$2" url="$3" start end requests
  shift 3
  wrk -t1 -c4 -d1s "$@" "$url" >/dev/null
  start="$(allocations_now)"
  wrk -t1 -c4 -d"${ALLOC_SECONDS}s" "$@" "$url" >"$RESULTS/$name.txt"
  end="$(allocations_now)"
  requests="$(awk '/requests in/ {print $1}' "$RESULTS/$name.txt")"
  awk -v s="$start" -v e="$end" -v r="$requests" -v n="$name" -v b="$bin" \
    'BEGIN { printf "%-14s %6.1f allocations/request (%d requests)  %s\n", n, (e - s) / r, r, b }' |
    tee -a "$RESULTS/allocations.txt"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

main() {
  install_packages "${PACKAGES[@]}" wrk curl iproute2
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD_DIR" -j "${BENCH_JOBS:-$(nproc)}" --target epoll_server alloc_count
  mkdir -p "$RESULTS"
  echo "Raw outputs: $RESULTS"
  start_cluster
  seed_by_id_db
  local slot=0 bin half
  half=$(($(echo "$BINS" | wc -w) / 2))
  start_epoll
  wrk_run epoll_0 "http://127.0.0.1:$NGINX_PORT/"
  stop_epoll
  for bin in $BINS; do
    slot=$((slot + 1))
    FLIGHT_BOOKING_BIN="$bin" start_server "$BY_ID_DB" "$CLIENTS"
    wrk_run "health_$slot" "http://127.0.0.1:$SERVICE_PORT/"
    wrk_run "by_id_$slot" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/by_id.lua"
    stop_server
    echo "$bin" >"$RESULTS/bin_$slot"
    if [ "$slot" -eq "$half" ]; then
      start_epoll
      wrk_run epoll_mid "http://127.0.0.1:$NGINX_PORT/"
      stop_epoll
    fi
  done
  start_epoll
  wrk_run epoll_9 "http://127.0.0.1:$NGINX_PORT/"
  stop_epoll

  for bin in $(echo "$BINS" | tr ' ' '\n' | awk '!seen[$0]++'); do
    FLIGHT_BOOKING_BIN="$bin" LD_PRELOAD="$BUILD_DIR/bench/liballoc_count.so" \
      start_server "$BY_ID_DB" "$CLIENTS"
    measure_allocations "$bin" "allocs_health" "http://127.0.0.1:$SERVICE_PORT/"
    measure_allocations "$bin" "allocs_by_id" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/by_id.lua"
    stop_server
  done

  {
    local epoll
    epoll="$(for f in epoll_0 epoll_mid epoll_9; do [ -f "$RESULTS/$f.txt" ] && echo "$(wrk_rps "$f")"; done | median)"
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure," \
      "wrk -t2 -c$CONNECTIONS; load $(cut -d' ' -f1 /proc/loadavg))"
    echo "epoll server GET /: $(for f in epoll_0 epoll_mid epoll_9; do [ -f "$RESULTS/$f.txt" ] && echo "$(wrk_rps "$f")"; done | tr '\n' ' ')(median $epoll)"
    for bin in $(echo "$BINS" | tr ' ' '\n' | awk '!seen[$0]++'); do
      local slots=() s health by_id
      for s in $(seq "$slot"); do [ "$(cat "$RESULTS/bin_$s")" = "$bin" ] && slots+=("$s"); done
      health="$(for s in "${slots[@]}"; do echo "$(wrk_rps "health_$s")"; done | median)"
      by_id="$(for s in "${slots[@]}"; do echo "$(wrk_rps "by_id_$s")"; done | median)"
      echo "$bin: GET / $health req/s (slots ${slots[*]}: $(for s in "${slots[@]}"; do echo -n "$(wrk_rps "health_$s") p99 $(wrk_p99 "health_$s") ms; "; done))" \
        "= $(ratio "$health" "$epoll") of epoll; GET /flights/:id $by_id req/s"
    done
    cat "$RESULTS/allocations.txt"
  } | tee "$RESULTS/summary.txt"
}

main "$@"
