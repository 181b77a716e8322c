#!/usr/bin/env bash
# GET /flights/:id and POST /bookings/ through the cluster of scripts/cluster.sh (HAProxy on
# :8080, PgBouncer, the Patroni leader) with 1, 2 and 4 instances, against one instance
# connected straight to the leader with prepared statements and reached at its own address,
# all in one run on a cluster of its own in a temporary directory.
#
# Run it as root in a network namespace of its own (the cluster listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && BUILD_DIR=build bench/cluster_scaling.sh'
# Knobs: BUILD_DIR, BENCH_SECONDS (10 per figure), BENCH_CONNECTIONS (64), BENCH_THREADS (4).
BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$BENCH_ROOT/build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$BENCH_ROOT/$BUILD_DIR" ;; esac
CLUSTER_DIR="$(mktemp -d /tmp/flights-bench-cluster.XXXXXX)"
CLUSTER_BINARY="$BUILD_DIR/flight_booking"
export BUILD_DIR CLUSTER_DIR CLUSTER_BINARY
# shellcheck source=scripts/cluster.sh source-path=SCRIPTDIR/..
source "$BENCH_ROOT/scripts/cluster.sh"

SECONDS_EACH="${BENCH_SECONDS:-10}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
THREADS="${BENCH_THREADS:-4}"
FLIGHTS=1000
RESULTS="$ROOT/bench/results/cluster-$(date +%Y%m%d-%H%M%S)"
WAYS=(direct haproxy1 haproxy2 haproxy4)
CTL="$ROOT/scripts/cluster.sh"

cleanup() {
  "$CTL" down || true
  rm -rf "$CLUSTER_DIR"
}

service_sql() {
  local n
  n="$(leader_node)"
  as_pg psql -h "$(node_dir "$n")" -p "$(node_pg_port "$n")" -U postgres -d "$CLUSTER_DB_NAME" \
    -v ON_ERROR_STOP=1 -qAtc "$1"
}

post() { curl -sf -H 'Content-Type: application/json' "http://127.0.0.1:$HTTP_PORT$1" -d "$2"; }

# Flights with seats enough for every booking of the run, and a booker's token in TOKEN.
seed() {
  service_sql "INSERT INTO flights (created_at, updated_at, airline, \"from\", \"to\", price, seats_available)
    SELECT now(), now(), 'B', 'AMS', 'JFK', 100 + g, 10000000 FROM generate_series(1, $FLIGHTS) AS g;
    ANALYZE flights;"
  post /auth/signup '{"email":"booker@example.com","password":"pw-123456"}' >/dev/null
  TOKEN="$(post /auth/login '{"email":"booker@example.com","password":"pw-123456"}' |
    sed 's/.*"token":"\([^"]*\)".*/\1/')"
  export TOKEN FLIGHT_IDS="$FLIGHTS"
}

# wrk_run NAME URL SCRIPT: a 2 s warm-up, then the figure into $RESULTS/NAME.txt.
wrk_run() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d2s -s "$3" "$2" >/dev/null
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_EACH}s" --latency -s "$3" "$2" >"$RESULTS/$1.txt"
  if grep -qE 'Non-2xx|Socket errors' "$RESULTS/$1.txt"; then
    echo "warning: $1 had errors:" >&2
    grep -E 'Non-2xx|Socket errors' "$RESULTS/$1.txt" >&2
  fi
}

rps() { awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$RESULTS/$1.txt"; }
p99() { awk '$1 == "99%" {print $2}' "$RESULTS/$1.txt"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.0f%%", 100 * a / b; else print "-" }'; }

measure() {
  local way="$1" url="$2"
  echo "== $way"
  wrk_run "by_id_$way" "$url" "$ROOT/bench/lua/by_id.lua"
  wrk_run "book_$way" "$url" "$ROOT/bench/lua/book.lua"
}

# One instance on the leader itself: its socket, prepared statements, no PgBouncer or HAProxy.
measure_direct() {
  local n extra="$CLUSTER_DIR/direct.env"
  n="$(leader_node)"
  printf 'DB_HOST=%s\nDB_PORT=%s\nDB_PREPARED_STATEMENTS=on\n' "$(node_dir "$n")" "$(node_pg_port "$n")" >"$extra"
  "$CTL" up 1
  "$CTL" instances restart "$extra"
  measure direct "http://$(instance_addr 1):8080/"
  "$CTL" instances restart
}

summary() {
  local route way base
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure; wrk -t$THREADS -c$CONNECTIONS)"
    printf '%-18s %-10s %10s %10s %10s\n' route way "req/s" "p99" "vs direct"
    for route in by_id book; do
      base="$(rps "${route}_direct")"
      for way in "${WAYS[@]}"; do
        printf '%-18s %-10s %10s %10s %10s\n' \
          "$([ "$route" = by_id ] && echo "GET /flights/:id" || echo "POST /bookings/")" "$way" \
          "$(rps "${route}_$way")" "$(p99 "${route}_$way")" "$(ratio "$(rps "${route}_$way")" "$base")"
      done
    done
    echo "flights whose seats and bookings disagree: $(service_sql "SELECT count(*) FROM flights f
      WHERE f.seats_available <> 10000000 - (SELECT count(*) FROM bookings b WHERE b.flight_id = f.id)") (must be 0)"
  } | tee "$RESULTS/summary.txt"
}

bench_main() {
  install_packages wrk curl
  [ -x "$CLUSTER_BINARY" ] || die "build the service first: no $CLUSTER_BINARY"
  mkdir -p "$RESULTS"
  trap cleanup EXIT
  "$CTL" up 1
  load_env
  seed
  measure_direct
  local count
  for count in 1 2 4; do
    "$CTL" up "$count"
    measure "haproxy$count" "http://127.0.0.1:$HTTP_PORT/"
  done
  summary
}

bench_main "$@"
