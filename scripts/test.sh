#!/usr/bin/env bash
# Installs what is missing, builds, starts a throwaway PostgreSQL cluster,
# runs every unit and integration test, and removes the cluster again.
# Extra arguments go to cmake (e.g. -DSANITIZE=ON with BUILD_DIR=build-asan).
#
# TEST_VIA_PGBOUNCER=1 runs the suite through a PgBouncer in transaction pooling
# mode instead, with the services' prepared statements off; TEST_VIA_PGBOUNCER=both
# runs it directly and then the integration tests once more through PgBouncer.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages "${PACKAGES[@]}"
install_redocly
build Release "$@"

TEST_PG_DIR="$(mktemp -d /tmp/flights-test-pg.XXXXXX)"
TEST_PG_DIRECT_PORT="${TEST_PG_PORT:-55433}"
# Below the ephemeral range (32768 and up): PgBouncer starts after a whole
# round of tests, whose client sockets may hold any port in that range.
TEST_PGBOUNCER_PORT="${TEST_PGBOUNCER_PORT:-25434}"
TEST_PG_STANDBY_PORT="${TEST_PG_STANDBY_PORT:-55435}"
VIA_PGBOUNCER="${TEST_VIA_PGBOUNCER:-}"
unset TEST_VIA_PGBOUNCER
cleanup() {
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
  TEST_PG_PORT="$TEST_PG_DIRECT_PORT" run_ctest
}

# Behind a transaction pooler the service sends no time limits of its own
# (see DB_PREPARED_STATEMENTS in README.md): the role carries them instead.
run_via_pgbouncer() {
  pg_sql "$TEST_PG_DIR" "$TEST_PG_DIRECT_PORT" \
    "ALTER ROLE flights_test SET lock_timeout = '10s'; ALTER ROLE flights_test SET statement_timeout = '30s'"
  pgbouncer_start "$TEST_PG_DIR/pgbouncer" "$TEST_PGBOUNCER_PORT" "$TEST_PG_DIRECT_PORT" \
    flights_test "$TEST_PG_PASSWORD"
  echo "Through PgBouncer (transaction pooling) on port $TEST_PGBOUNCER_PORT"
  TEST_PG_PORT="$TEST_PGBOUNCER_PORT" TEST_VIA_PGBOUNCER=1 run_ctest "$@"
}

case "$VIA_PGBOUNCER" in
  "" | 0) run_direct ;;
  1) run_via_pgbouncer ;;
  both) run_direct && run_via_pgbouncer -L integration ;;
  *) echo "TEST_VIA_PGBOUNCER must be 1, 0 or both" >&2; exit 2 ;;
esac
