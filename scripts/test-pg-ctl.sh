#!/usr/bin/env bash
# test-pg-ctl.sh stop|start: lets the integration tests restart the throwaway cluster;
# standby-stop|standby-start|standby-pause|standby-resume do the same to its standby,
# or pause and resume its replay.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
case "$1" in
  stop) pg_stop "$TEST_PG_DIR" ;;
  start) pg_start "$TEST_PG_DIR" "${TEST_PG_DIRECT_PORT:-$TEST_PG_PORT}" ;;
  standby-stop) pg_stop "$TEST_PG_DIR/standby" ;;
  standby-start)
    pg_start_standby "$TEST_PG_DIR" "${TEST_PG_DIRECT_PORT:-$TEST_PG_PORT}" "$TEST_PG_DIR/standby" \
      "$TEST_PG_STANDBY_PORT"
    ;;
  standby-pause) pg_sql "$TEST_PG_DIR/standby" "$TEST_PG_STANDBY_PORT" 'SELECT pg_wal_replay_pause()' ;;
  standby-resume) pg_sql "$TEST_PG_DIR/standby" "$TEST_PG_STANDBY_PORT" 'SELECT pg_wal_replay_resume()' ;;
  *) echo "usage: $0 stop|start|standby-stop|standby-start|standby-pause|standby-resume" >&2; exit 2 ;;
esac
