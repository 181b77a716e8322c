#!/usr/bin/env bash
# run_stop_test.sh ROOT PORT: `scripts/run.sh stop` stops the cluster that scripts/run.sh
# starts, and its port is free afterwards. The cluster is a throwaway one in a temporary
# directory (LOCAL_PG_DIR), started as scripts/run.sh starts its own.
set -euo pipefail
root="$1" port="$2"
source "$root/scripts/common.sh"
dir="$(mktemp -d /tmp/run-stop-test.XXXXXX)"
trap 'pg_stop "$dir"; rm -rf "$dir"' EXIT

pg_start "$dir" "$port"
if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "FAILED: the cluster does not listen on $port" >&2
  exit 1
fi
LOCAL_PG_DIR="$dir" "$root/scripts/run.sh" stop
if as_pg "$PG_BIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
  echo "FAILED: the cluster in $dir still runs after scripts/run.sh stop" >&2
  exit 1
fi
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "FAILED: port $port is still taken after scripts/run.sh stop" >&2
  exit 1
fi
echo "scripts/run.sh stop stopped the cluster and freed port $port"
