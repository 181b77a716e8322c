#!/usr/bin/env bash
# Installs what is missing, builds, starts a throwaway PostgreSQL cluster,
# runs every unit and integration test, and removes the cluster again.
# Extra arguments go to cmake (e.g. -DSANITIZE=ON with BUILD_DIR=build-asan).
#
# TEST_VIA_PGBOUNCER=1 runs the suite through a PgBouncer in transaction pooling
# mode instead, with the services' prepared statements off; TEST_VIA_PGBOUNCER=both
# runs it directly and then the integration tests once more through PgBouncer.
#
# TEST_VIA_CLUSTER=1 runs only the cluster pass: scripts/cluster.sh brings up Patroni nodes (a
# leader and TEST_CLUSTER_STANDBYS hot standbys, 2 unless set), HAProxy, PgBouncer and two
# instances in network namespaces (root only), then the API
# suites run through HAProxy on :8080 and the cluster tests (label "cluster") fail parts of it.
# TEST_VIA_CLUSTER=both runs the cluster pass after what TEST_VIA_PGBOUNCER asks for.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages "${PACKAGES[@]}"
install_npm_tools
build Release "$@"

TEST_PG_DIR="$(mktemp -d /tmp/flights-test-pg.XXXXXX)"
TEST_PG_DIRECT_PORT="${TEST_PG_PORT:-55433}"
# Below the ephemeral range (32768 and up): PgBouncer starts after a whole
# round of tests, whose client sockets may hold any port in that range.
TEST_PGBOUNCER_PORT="${TEST_PGBOUNCER_PORT:-25434}"
TEST_PG_STANDBY_PORT="${TEST_PG_STANDBY_PORT:-55435}"
VIA_PGBOUNCER="${TEST_VIA_PGBOUNCER:-}"
VIA_CLUSTER="${TEST_VIA_CLUSTER:-}"
unset TEST_VIA_PGBOUNCER TEST_VIA_CLUSTER
# The suites of the routes' answers and the seat counts; not those of one process's framing,
# logs, start-up, signals, metrics or outages.
CLUSTER_API_SUITES='AccountsTest.*:BookingsTest.*:CancellationTest.*:FlightsTest.*:FlightsEmpty.*:IdempotencyTest.*:IdempotencyLockTest.*:OpenApiTest.*:PagesTest.*:RecordsTest.*:SearchTest.*'
cleanup() {
  if [ -n "${CLUSTER_DIR:-}" ]; then "$ROOT/scripts/cluster.sh" down || true; leak_watch_stop; fi
  pgbouncer_stop "$TEST_PG_DIR/pgbouncer"
  pg_stop "$TEST_PG_DIR/standby"
  pg_stop "$TEST_PG_DIR"
  rm -rf "$TEST_PG_DIR"
}
trap cleanup EXIT

pg_start "$TEST_PG_DIR" "$TEST_PG_DIRECT_PORT"
TEST_PG_PASSWORD="$(random_secret)"
pg_ensure_login "$TEST_PG_DIR" "$TEST_PG_DIRECT_PORT" flights_test "$TEST_PG_PASSWORD" flights_test
pg_sql "$TEST_PG_DIR" "$TEST_PG_DIRECT_PORT" 'ALTER ROLE flights_test CREATEDB'
# A hot standby streaming from the cluster, for the reads that may go to one.
pg_start_standby "$TEST_PG_DIR" "$TEST_PG_DIRECT_PORT" "$TEST_PG_DIR/standby" "$TEST_PG_STANDBY_PORT"

export TEST_PG_HOST=127.0.0.1 TEST_PG_USER=flights_test TEST_PG_PASSWORD TEST_PG_DIRECT_PORT
export TEST_PG_DIR TEST_PG_CTL="$ROOT/scripts/test-pg-ctl.sh" TEST_PG_STANDBY_PORT

# run_ctest [CTEST_ARGS...]: TEST_FILTER, when set, runs only the tests whose
# names match it (a ctest regex).
run_ctest() {
  (cd "$BUILD_DIR" && ctest --output-on-failure --timeout 600 ${TEST_FILTER:+-R "$TEST_FILTER"} "$@")
}

run_direct() {
  TEST_PG_PORT="$TEST_PG_DIRECT_PORT" run_ctest -LE cluster
}

# Behind a transaction pooler the service sends no time limits of its own
# (see DB_PREPARED_STATEMENTS in README.md): the role carries them instead.
run_via_pgbouncer() {
  pg_sql "$TEST_PG_DIR" "$TEST_PG_DIRECT_PORT" \
    "ALTER ROLE flights_test SET lock_timeout = '10s'; ALTER ROLE flights_test SET statement_timeout = '30s'"
  pgbouncer_start "$TEST_PG_DIR/pgbouncer" "$TEST_PGBOUNCER_PORT" "$TEST_PG_DIRECT_PORT" \
    flights_test "$TEST_PG_PASSWORD"
  echo "Through PgBouncer (transaction pooling) on port $TEST_PGBOUNCER_PORT"
  TEST_PG_PORT="$TEST_PGBOUNCER_PORT" TEST_VIA_PGBOUNCER=1 run_ctest -LE cluster "$@"
}

# The harness creates each test's database on the cluster's primary (through HAProxy, not
# PgBouncer) as the service's role, and points the instances at it.
run_via_cluster() {
  local status=0
  export CLUSTER_DIR="$TEST_PG_DIR/cluster" CLUSTER_BINARY="$BUILD_DIR/flight_booking"
  # shellcheck source=cluster.sh
  source "$ROOT/scripts/cluster.sh"
  install_packages "${CLUSTER_PACKAGES[@]}"
  leak_watch_start
  # Its own process, where set -e holds: a caller's && would suspend it here.
  "$ROOT/scripts/cluster.sh" up 2 --standbys "${TEST_CLUSTER_STANDBYS:-2}" || return 1
  load_env
  leader_sql "ALTER ROLE \"$CLUSTER_DB_USER\" CREATEDB" || return 1
  echo "Through the cluster: HAProxy on :$HTTP_PORT, $(instance_count) instances, PgBouncer, $(($(cat "$CLUSTER_DIR/standbys") + 1)) Patroni nodes"
  local addresses i
  addresses="$(instance_addr 1)"
  for ((i = 2; i <= $(instance_count); i++)); do addresses+=",$(instance_addr "$i")"; done
  (
    export TEST_PG_HOST=127.0.0.1 TEST_PG_PORT="$PGBOUNCER_PORT" TEST_PG_DIRECT_PORT="$PRIMARY_PORT"
    export TEST_PG_USER="$CLUSTER_DB_USER" TEST_PG_PASSWORD="$CLUSTER_DB_PASSWORD" TEST_VIA_CLUSTER=1
    export TEST_CLUSTER_CTL="$ROOT/scripts/cluster.sh" TEST_CLUSTER_INSTANCES="$addresses"
    cd "$BUILD_DIR" || exit 1
    status=0
    # One process for all the API suites: each suite restarts the instances once, not each test.
    if [ -n "${TEST_FILTER:-}" ]; then
      ctest --output-on-failure --timeout 600 -L integration -R "$TEST_FILTER" || status=1
    else
      timeout 1200 tests/integration_tests --gtest_brief=1 --gtest_filter="$CLUSTER_API_SUITES" || status=1
    fi
    ctest --verbose --timeout 600 -L cluster ${TEST_FILTER:+-R "$TEST_FILTER"} || status=1
    exit "$status"
  ) || status=1
  cluster_leaves_nothing_out || status=1
  return "$status"
}

# Packets for the cluster's subnet that would leave by the default route's interface are
# counted and dropped, from before the cluster is up until the end of the run.
LEAK_TABLE=flights_cluster_leak
leak_watch_start() {
  local dev
  dev="$(ip route show default | awk '{ print $5; exit }')"
  leak_watch_stop
  [ -n "$dev" ] || return 0
  nft -f - <<EOF
table inet $LEAK_TABLE {
  chain outgoing { type filter hook output priority 0; oifname "$dev" ip daddr $CLUSTER_SUBNET_CIDR counter drop; }
  chain forwarded { type filter hook forward priority 0; oifname "$dev" ip daddr $CLUSTER_SUBNET_CIDR counter drop; }
}
EOF
}
leak_watch_packets() {
  nft list table inet "$LEAK_TABLE" 2>/dev/null |
    awk '{ for (i = 1; i < NF; i++) if ($i == "packets") n += $(i + 1) } END { print n + 0 }'
}
leak_watch_stop() { nft delete table inet "$LEAK_TABLE" 2>/dev/null || true; }

no_route_to() {
  if ip route get "$1" >/dev/null 2>&1; then
    echo "FAILED: $1, a removed instance's address, still has a route: $(ip route get "$1")" >&2
    return 1
  fi
}

# Scaled down by one, then down: the removed instances' addresses have no route, and no
# packet for the subnet left by the default route's interface through the whole pass.
cluster_leaves_nothing_out() {
  local count removed status=0 leaked
  count="$(instance_count)" removed="$(instance_addr "$(instance_count)")"
  # Back on the cluster's own database (the last test's is gone), so that they answer ready.
  "$ROOT/scripts/cluster.sh" instances restart || status=1
  "$ROOT/scripts/cluster.sh" up $((count - 1)) || status=1
  no_route_to "$removed" || status=1
  "$ROOT/scripts/cluster.sh" down || status=1
  no_route_to "$(instance_addr 1)" || status=1
  leaked="$(leak_watch_packets)"
  if [ "$leaked" != 0 ]; then
    echo "FAILED: $leaked packet(s) for $CLUSTER_SUBNET_CIDR went for the default route's interface" >&2
    status=1
  fi
  [ "$status" -ne 0 ] || echo "Cluster subnet: no route after scale-down and down; nothing sent off the machine"
  return "$status"
}

run_passes() {
  case "$VIA_PGBOUNCER" in
    "" | 0) run_direct ;;
    1) run_via_pgbouncer ;;
    both) run_direct && run_via_pgbouncer -L integration ;;
    *) echo "TEST_VIA_PGBOUNCER must be 1, 0 or both" >&2; exit 2 ;;
  esac
}

case "$VIA_CLUSTER" in
  "" | 0) run_passes ;;
  1) run_via_cluster ;;
  both) run_passes && run_via_cluster ;;
  *) echo "TEST_VIA_CLUSTER must be 1, 0 or both" >&2; exit 2 ;;
esac
