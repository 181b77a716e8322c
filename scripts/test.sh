#!/usr/bin/env bash
# Installs what is missing, builds, starts a throwaway PostgreSQL cluster,
# runs every unit and integration test, and removes the cluster again.
# Extra arguments go to cmake (e.g. -DSANITIZE=ON with BUILD_DIR=build-asan).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages "${PACKAGES[@]}"
build Release "$@"

TEST_PG_DIR="$(mktemp -d /tmp/flights-test-pg.XXXXXX)"
TEST_PG_PORT="${TEST_PG_PORT:-55433}"
cleanup() { pg_stop "$TEST_PG_DIR"; rm -rf "$TEST_PG_DIR"; }
trap cleanup EXIT

pg_start "$TEST_PG_DIR" "$TEST_PG_PORT"
TEST_PG_PASSWORD="$(random_secret)"
pg_ensure_login "$TEST_PG_DIR" "$TEST_PG_PORT" flights_test "$TEST_PG_PASSWORD" flights_test
pg_sql "$TEST_PG_DIR" "$TEST_PG_PORT" 'ALTER ROLE flights_test CREATEDB'

export TEST_PG_HOST=127.0.0.1 TEST_PG_PORT TEST_PG_USER=flights_test TEST_PG_PASSWORD
export TEST_PG_DIR TEST_PG_CTL="$ROOT/scripts/test-pg-ctl.sh"
cd "$BUILD_DIR"
# TEST_FILTER, when set, runs only the tests whose names match it (a ctest regex).
ctest --output-on-failure --timeout 600 ${TEST_FILTER:+-R "$TEST_FILTER"}
