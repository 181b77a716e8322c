#!/usr/bin/env bash
# GET / and GET /flights/:id on one or more builds of flight_booking, in the
# order given (A B B A to compare two), with the epoll server's GET / before,
# between and after them as the floor; then operator new calls per request on
# each distinct build (alloc_count preloaded, wrk -c4 for BENCH_ALLOC_SECONDS);
# then, with BENCH_PROFILE=1, a system-wide perf profile of GET / and GET /flights/:id
# on each build: the shares of the service, wrk, PostgreSQL and the kernel, and the
# service's hottest symbols.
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

# profile BIN NAME URL [wrk args]: perf samples every CPU (cpu-clock: this machine
# has no hardware counters) while wrk asks URL of BIN; prints where the time went.
profile() {
  local bin="$1" name="$2" url="$3" data="$RESULTS/perf_$2.data"
  shift 3
  FLIGHT_BOOKING_BIN="$bin" start_server "$BY_ID_DB" "$CLIENTS"
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s "$@" "$url" >/dev/null
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$((SECONDS_EACH + 2))s" "$@" "$url" \
    >"$RESULTS/profiled_$name.txt" &
  local load=$!
  sleep 1
  perf record -a -e cpu-clock -F 999 -o "$data" -- sleep "$SECONDS_EACH" 2>/dev/null
  wait "$load"
  stop_server
  {
    echo "== $name, $bin: $(wrk_rps "profiled_$name") req/s while profiled"
    echo "-- busy time (idle left out) by command, user space or kernel"
    perf report -i "$data" --stdio --comms flight_booking,wrk,postgres --percentage relative \
      --sort comm,dso --percent-limit 1 2>/dev/null | grep -v -e '^#' -e '^$' || true
    echo "-- flight_booking's hottest symbols, of its own time"
    perf report -i "$data" --stdio --comms flight_booking --percentage relative \
      --sort dso,sym --percent-limit 0.8 2>/dev/null | grep -v -e '^#' -e '^$' || true
  } >"$RESULTS/profile_$name.txt"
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
    wrk_run "by_id_$slot" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/by_id.lua"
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
    FLIGHT_BOOKING_BIN="$bin" LD_PRELOAD="$BUILD_DIR/bench/cpp/liballoc_count.so" \
      start_server "$BY_ID_DB" "$CLIENTS"
    measure_allocations "$bin" "allocs_health" "http://127.0.0.1:$SERVICE_PORT/"
    measure_allocations "$bin" "allocs_by_id" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/by_id.lua"
    stop_server
  done

  if [ "${BENCH_PROFILE:-0}" = 1 ]; then
    local n=0
    for bin in $(echo "$BINS" | tr ' ' '\n' | awk '!seen[$0]++'); do
      n=$((n + 1))
      profile "$bin" "health_$n" "http://127.0.0.1:$SERVICE_PORT/"
      profile "$bin" "by_id_$n" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/by_id.lua"
    done
  fi

  {
    local epoll
    epoll="$(for f in epoll_0 epoll_mid epoll_9; do [ -f "$RESULTS/$f.txt" ] && echo "$(wrk_rps "$f")"; done | median)"
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure," \
      "wrk -t$WRK_THREADS -c$CONNECTIONS; load $(cut -d' ' -f1 /proc/loadavg))"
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
    cat "$RESULTS"/profile_*.txt 2>/dev/null || true
  } | tee "$RESULTS/summary.txt"
}

main "$@"
