#!/usr/bin/env bash
# test-pg-ctl.sh stop|start: lets the integration tests restart the throwaway cluster.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
case "$1" in
  stop) pg_stop "$TEST_PG_DIR" ;;
  start) pg_start "$TEST_PG_DIR" "${TEST_PG_DIRECT_PORT:-$TEST_PG_PORT}" ;;
esac
