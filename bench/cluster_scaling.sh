#!/usr/bin/env bash
# GET /flights/:id and POST /bookings/ through the cluster of scripts/cluster.sh (HAProxy on
# :8080, PgBouncer, the Patroni leader) with 1, 2 and 4 instances, against one instance
# connected straight to the leader with prepared statements and reached at its own address,
# all in one run on a cluster of its own in a temporary directory.
#
# Run it as root in a network namespace of its own (the cluster listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && BUILD_DIR=build bench/cluster_scaling.sh'
# Knobs: BUILD_DIR, BENCH_SECONDS (10 per figure), BENCH_CONNECTIONS (64), BENCH_THREADS (4).
# shellcheck source=bench/lib/cluster_common.sh source-path=SCRIPTDIR/..
source "$(dirname "${BASH_SOURCE[0]}")/lib/cluster_common.sh"

FLIGHTS=1000
RESULTS="$ROOT/bench/results/cluster-$(date +%Y%m%d-%H%M%S)"
WAYS=(direct haproxy1 haproxy2 haproxy4)

# wrk_run NAME URL SCRIPT: a 2 s warm-up, then the figure into $RESULTS/NAME.txt.
wrk_run() {
  wrk_warm "$2" -s "$3"
  wrk_figure "$1" "$2" -s "$3"
}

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
    summary_title ""
    printf '%-18s %-10s %10s %10s %10s\n' route way "req/s" "p99" "vs direct"
    for route in by_id book; do
      base="$(rps "${route}_direct")"
      for way in "${WAYS[@]}"; do
        printf '%-18s %-10s %10s %10s %10s\n' "$(route_name "$route")" "$way" \
          "$(rps "${route}_$way")" "$(p99 "${route}_$way")" "$(ratio "$(rps "${route}_$way")" "$base")"
      done
    done
    echo "flights whose seats and bookings disagree: $(service_sql "SELECT count(*) FROM flights f
      WHERE f.seats_available <> $BOOKABLE_SEATS - (SELECT count(*) FROM bookings b WHERE b.flight_id = f.id)") (must be 0)"
  } | tee "$RESULTS/summary.txt"
}

bench_main() {
  begin_cluster_bench 1
  seed_bookable "$FLIGHTS"
  measure_direct
  local count
  for count in 1 2 4; do
    "$CTL" up "$count"
    measure "haproxy$count" "http://127.0.0.1:$HTTP_PORT/"
  done
  summary
}

bench_main "$@"
