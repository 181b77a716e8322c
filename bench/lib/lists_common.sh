# Shared by bench/search.sh, bench/pages.sh and bench/memory.sh; sourced, not
# run. It sources bench/run.sh for its functions (start_cluster, start_server,
# wrk_run, ...) and adds what the three have in common.
source "$(dirname "${BASH_SOURCE[0]}")/../run.sh"

# use_service: FLIGHT_BOOKING_BIN when set (nothing is built); otherwise
# BUILD_DIR's flight_booking, built only when it is missing or older than a
# source file. An existing build directory keeps its own configuration; a new
# one is configured Release.
use_service() {
  if [ -n "${FLIGHT_BOOKING_BIN:-}" ]; then
    [ -x "$FLIGHT_BOOKING_BIN" ] || { echo "no service at $FLIGHT_BOOKING_BIN" >&2; exit 1; }
    return 0
  fi
  FLIGHT_BOOKING_BIN="$BUILD_DIR/flight_booking"
  export FLIGHT_BOOKING_BIN
  if [ -x "$FLIGHT_BOOKING_BIN" ] &&
    [ -z "$(find "$ROOT/src" "$ROOT/CMakeLists.txt" -newer "$FLIGHT_BOOKING_BIN" -print -quit)" ]; then
    return 0
  fi
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  nice cmake --build "$BUILD_DIR" -j "${BENCH_JOBS:-$(nproc)}" --target flight_booking
}

# begin_lists_bench: what the three do before their own seeding: the packages, the
# service, the results directory, the starting load and the throwaway cluster.
begin_lists_bench() {
  install_packages postgresql-15 postgresql-client-15 openssl wrk curl iproute2
  use_service
  mkdir -p "$RESULTS"
  echo "Raw outputs: $RESULTS"
  LOAD_START="$(cut -d' ' -f1 /proc/loadavg)"
  start_cluster
}

# records FILE: how many records a JSON list answer holds.
records() { awk -v RS='"ID":' 'END { print NR - 1 }' "$1"; }

wrk_p50() { to_ms "$(awk '$1 == "50%" {print $2}' "$RESULTS/$1.txt")"; }

# db_psql DB [psql args]: psql as the service's role, aligned output for plans.
db_psql() {
  local db="$1"
  shift
  PGPASSWORD="$DB_PASSWORD" psql -h 127.0.0.1 -p "$PG_PORT" -U "$DB_USER" -d "$db" \
    -v ON_ERROR_STOP=1 -X -q "$@"
}

# vm_kib KEY: a line of the service's /proc status (VmRSS, VmHWM) in KiB.
vm_kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$SERVER_PID/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# pgbench_best NAME DB SCRIPT CLIENT_COUNTS [pgbench args]: pgbench with
# prepared statements at each client count, a thread a client up to the cores
# (with two threads pgbench itself is the limit past a few clients when the
# answers are 100 rows); BEST_TPS and BEST_CLIENTS get the best of them.
pgbench_best() {
  local name="$1" db="$2" script="$3" counts="$4" clients tps
  shift 4
  BEST_TPS=0 BEST_CLIENTS=""
  for clients in $counts; do
    PGPASSWORD="$DB_PASSWORD" "$PG_BIN/pgbench" -h 127.0.0.1 -p "$PG_PORT" -U "$DB_USER" -n \
      -M prepared -c "$clients" -j "$((clients < $(nproc) ? clients : $(nproc)))" -T "$SECONDS_EACH" -f "$script" "$@" "$db" \
      >"$RESULTS/${name}_$clients.txt" 2>&1
    tps="$(pgbench_tps "${name}_$clients")"
    if [ "${tps:-0}" -gt "$BEST_TPS" ]; then BEST_TPS="$tps" BEST_CLIENTS="$clients"; fi
  done
}

# meets VALUE OP LIMIT: "met" or "MISSED" for VALUE < LIMIT (OP "<") or >= (">=").
meets() {
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    ok = (op == "<") ? (v + 0 < l + 0) : (v + 0 >= l + 0)
    print ok ? "met" : "MISSED" }'
}
