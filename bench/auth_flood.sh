#!/usr/bin/env bash
# A flood of logins from one client address, with the sign-up and login
# limits on (the values scripts/run.sh writes) and then off, while GET / is
# measured from another connection. Shows the latency of GET / beside the
# flood, and that refused logins cost no bcrypt: the service's CPU seconds
# during each flood against the logins it hashed.
#
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_SECONDS, BENCH_PG_PORT,
# BENCH_JOBS), plus BENCH_FLOOD_CONNECTIONS (64). Loopback only; every wrk
# run ends after BENCH_SECONDS.
source "$(dirname "${BASH_SOURCE[0]}")/run.sh"

FLOOD_CONNECTIONS="${BENCH_FLOOD_CONNECTIONS:-64}"
LIMITS_ON="AUTH_RATE_PER_MINUTE=10
AUTH_RATE_BURST=10
LOGIN_FAILURES_PER_EMAIL=20
TRUSTED_PROXIES=127.0.0.1"

metric() { # NAME: its value summed over every series on /metrics
  curl -sf "http://127.0.0.1:$SERVICE_PORT/metrics" |
    awk -v name="$1" '$1 == name || index($1, name "{") == 1 {sum += $2} END {printf "%.2f", sum}'
}

status_count() { # NAME STATUS
  awk -v s="$2" '$1 == "Status" && $2 == s ":" {print $3; found = 1} END {if (!found) print 0}' \
    "$RESULTS/$1.txt"
}

# flood NAME: logins from one address beside GET / on 4 connections, both for SECONDS_EACH;
# the service's CPU seconds meanwhile land in NAME_cpu.
flood() {
  local name="$1" before after
  before="$(metric process_cpu_seconds_total)"
  wrk -t1 -c4 -d"${SECONDS_EACH}s" --latency -H "X-Forwarded-For: 198.51.100.1" \
    "http://127.0.0.1:$SERVICE_PORT/" >"$RESULTS/${name}_health.txt" &
  local light=$!
  wrk -t2 -c"$FLOOD_CONNECTIONS" -d"${SECONDS_EACH}s" --timeout 10s -s "$BENCH/lua/auth_flood.lua" \
    "http://127.0.0.1:$SERVICE_PORT/auth/login" >"$RESULTS/${name}_flood.txt"
  wait "$light"
  wait_for_idle_hashing
  after="$(metric process_cpu_seconds_total)"
  awk -v a="$after" -v b="$before" 'BEGIN {printf "%.2f", a - b}' >"$RESULTS/${name}_cpu"
}

# run_with NAME ENV: a fresh service with ENV in its .env, one account, GET / alone, then the flood.
run_with() {
  local name="$1"
  SERVER_ENV="$2" start_server "$BY_ID_DB" "$CLIENTS"
  post /auth/signup '{"email":"flood@example.com","password":"flood-password"}' >/dev/null  || true  # kept from the run before
  wrk -t1 -c4 -d"${SECONDS_EACH}s" --latency "http://127.0.0.1:$SERVICE_PORT/" \
    >"$RESULTS/${name}_alone.txt"
  flood "$name"
  stop_server
}

row() { printf '%-34s %10s %10s %10s %9s %9s %8s %8s\n' "$@"; }

summary_row() { # NAME LABEL
  local n="$1" hashed
  hashed=$(($(status_count "${n}_flood" 200) + $(status_count "${n}_flood" 401)))
  row "$2" "$(status_count "${n}_flood" 429)" "$hashed" "$(cat "$RESULTS/${n}_cpu")" \
    "$(wrk_p99 "${n}_alone")" "$(wrk_p99 "${n}_health")" "$(wrk_rps "${n}_alone")" \
    "$(wrk_rps "${n}_health")"
}

auth_flood_main() {
  install_packages "${PACKAGES[@]}" wrk curl
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD_DIR" -j "${BENCH_JOBS:-$(nproc)}" --target flight_booking
  mkdir -p "$RESULTS"
  echo "Raw outputs: $RESULTS"
  start_cluster
  run_with on "$LIMITS_ON"
  run_with off ""
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure," \
      "$FLOOD_CONNECTIONS connections logging in from one address)"
    row limits "429s" "hashed" "cpu_s" "p99_alone" "p99_flood" "rps_alone" "rps_flood"
    summary_row on "on (10/min, burst 10)"
    summary_row off "off"
    echo "hashed: logins answered 200 or 401, each one bcrypt check; cpu_s: the service's CPU"
    echo "seconds during the flood; p99 in ms and rps of GET / on 4 connections, alone and beside it"
  } | tee "$RESULTS/auth_flood_summary.txt"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then auth_flood_main "$@"; fi
