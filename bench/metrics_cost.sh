#!/usr/bin/env bash
# What the request and statement counters cost: GET / and GET /flights/:id
# with wrk against the service built with them and without them (CMake
# option METRICS), alternating the two builds over several rounds in one run.
# Runs itself in a private network namespace, so port 8080 is its own.
#
# Knobs (environment): BUILD_DIR (build-bench), BENCH_SECONDS (10 per
# measurement), BENCH_ROUNDS (3), BENCH_CONNECTIONS (64), BENCH_CLIENTS (16),
# BENCH_JOBS (build jobs).
if [ -z "${METRICS_COST_IN_NAMESPACE:-}" ]; then
  exec unshare -n env METRICS_COST_IN_NAMESPACE=1 bash -c 'ip link set lo up && exec "$0" "$@"' \
    "$0" "$@"
fi

source "$(dirname "${BASH_SOURCE[0]}")/run.sh"
ROUNDS="${BENCH_ROUNDS:-3}"
SERVICE_BUILD="$BUILD_DIR"

# Both binaries from one build directory: toggling the option recompiles only
# the files that hold the hooks.
build_variants() {
  local jobs="${BENCH_JOBS:-$(nproc)}"
  cmake -S "$ROOT" -B "$SERVICE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMETRICS=OFF >/dev/null
  nice cmake --build "$SERVICE_BUILD" -j "$jobs" --target flight_booking
  mkdir -p "$SERVICE_BUILD/without-metrics"
  cp "$SERVICE_BUILD/flight_booking" "$SERVICE_BUILD/without-metrics/flight_booking"
  cmake -S "$ROOT" -B "$SERVICE_BUILD" -DMETRICS=ON >/dev/null
  nice cmake --build "$SERVICE_BUILD" -j "$jobs" --target flight_booking
}

# measure_variant NAME BINARY_DIR ROUND: both routes against one binary.
measure_variant() {
  local name="$1" round="$3"
  BUILD_DIR="$2"
  start_server "$BY_ID_DB" "$CLIENTS"
  wrk_run "root_${name}_r$round" "http://127.0.0.1:$SERVICE_PORT/"
  wrk_run "by_id_${name}_r$round" "http://127.0.0.1:$SERVICE_PORT/" -s "$BENCH/lua/by_id.lua"
  stop_server
}

# mean_rps PREFIX: the mean req/s over the rounds.
mean_rps() {
  local total=0 round
  for round in $(seq "$ROUNDS"); do total=$((total + $(wrk_rps "${1}_r$round"))); done
  echo $((total / ROUNDS))
}

summary() {
  local route on off
  {
    echo
    echo "Metrics cost ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, $ROUNDS rounds of" \
      "${SECONDS_EACH}s per figure, wrk -t$WRK_THREADS -c$CONNECTIONS, pool $CLIENTS)"
    printf '%-18s %12s %12s %8s   %s\n' route "with req/s" "without" change "per round (with/without)"
    for route in root by_id; do
      on="$(mean_rps "${route}_with")" off="$(mean_rps "${route}_without")"
      printf '%-18s %12s %12s %8s   ' "$route" "$on" "$off" \
        "$(awk -v a="$on" -v b="$off" 'BEGIN { printf "%+.1f%%", 100 * (a - b) / b }')"
      for round in $(seq "$ROUNDS"); do
        printf '%s/%s ' "$(wrk_rps "${route}_with_r$round")" "$(wrk_rps "${route}_without_r$round")"
      done
      echo
    done
    echo "(1-minute load average: $LOAD_START at the start, $(cut -d' ' -f1 /proc/loadavg) at the end)"
  } | tee "$RESULTS/metrics_cost.txt"
}

metrics_main() {
  install_packages "${PACKAGES[@]}" wrk curl iproute2
  build_variants
  mkdir -p "$RESULTS"
  echo "Raw outputs: $RESULTS"
  LOAD_START="$(cut -d' ' -f1 /proc/loadavg)"
  start_cluster
  BUILD_DIR="$SERVICE_BUILD"
  seed_by_id_db
  # Alternating order, so that load drifting in from elsewhere favours neither build.
  for round in $(seq "$ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then
      measure_variant with "$SERVICE_BUILD" "$round"
      measure_variant without "$SERVICE_BUILD/without-metrics" "$round"
    else
      measure_variant without "$SERVICE_BUILD/without-metrics" "$round"
      measure_variant with "$SERVICE_BUILD" "$round"
    fi
  done
  summary
}

metrics_main "$@"
