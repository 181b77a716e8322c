# shellcheck shell=bash
# PostgreSQL 15 nodes under Patroni (synchronous mode), one directory and three ports each.

node_dir() { echo "$CLUSTER_DIR/pg$1"; }
node_pg_port() { echo $((CLUSTER_PORT_BASE + 10 + $1)); }
node_rest_port() { echo $((CLUSTER_PORT_BASE + 20 + $1)); }

patroni_config() {
  render patroni.yml NODE="$1" NODE_DIR="$(node_dir "$1")" REST_PORT="$(node_rest_port "$1")" \
    PG_PORT="$(node_pg_port "$1")" ETCD_CLIENT_PORT="$ETCD_CLIENT_PORT" PG_BIN="$PG_BIN" \
    SUPERUSER_PASSWORD="$CLUSTER_SUPERUSER_PASSWORD" \
    REPLICATION_PASSWORD="$CLUSTER_REPLICATION_PASSWORD" REWIND_PASSWORD="$CLUSTER_REWIND_PASSWORD"
}

patroni_pid() { pid_in "$(node_dir "$1")/patroni.pid"; }
postmaster_pid() { head -n1 "$(node_dir "$1")/data/postmaster.pid" 2>/dev/null || true; }

# node_role N: "primary", "replica" or "down", from the node's Patroni REST API.
node_role() {
  local port
  port="$(node_rest_port "$1")"
  if [ "$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS "http://127.0.0.1:$port/primary")" = 200 ]; then
    echo primary
  elif [ "$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS "http://127.0.0.1:$port/replica")" = 200 ]; then
    echo replica
  else
    echo down
  fi
}

leader_node() {
  local n
  for n in "${NODES[@]}"; do [ "$(node_role "$n")" = primary ] && { echo "$n"; return 0; }; done
  return 1
}

standby_node() { standby_nodes | head -n1; }

# standby_nodes: every node but the leader, one a line.
standby_nodes() {
  local leader n
  leader="$(leader_node)" || return 1
  for n in "${NODES[@]}"; do [ "$n" = "$leader" ] || echo "$n"; done
}

# node_cpus N: the N-th of CLUSTER_NODE_CPUSETS, or nothing.
node_cpus() { awk -v n="$1" '{ print $n }' <<<"${CLUSTER_NODE_CPUSETS:-}"; }

# Runs as postgres: runuser's own PID is not Patroni's, its only child is. On the node's own CPU
# set when CLUSTER_NODE_CPUSETS gives one (PostgreSQL inherits it from Patroni), else on the
# engines'.
node_start() {
  local n="$1" dir runner child="" pinned=("${ENGINE_PINNED[@]}") cpus
  dir="$(node_dir "$n")" cpus="$(node_cpus "$n")"
  [ -z "$cpus" ] || pinned=(taskset -c "$cpus")
  alive "$(patroni_pid "$n")" && return 0
  mkdir -p "$dir/log"
  patroni_config "$n" >"$dir/patroni.yml"
  chown -R postgres:postgres "$dir"
  chmod 700 "$dir"
  "${pinned[@]}" runuser -u postgres -- patroni "$dir/patroni.yml" >>"$dir/patroni.out" 2>&1 </dev/null &
  runner=$!
  for _ in $(seq 50); do
    child="$(pgrep -P "$runner" || true)"
    [ -n "$child" ] && break
    sleep 0.1
  done
  [ -n "$child" ] || die "Patroni of pg$n did not start (see $dir/patroni.out)"
  echo "$child" >"$dir/patroni.pid"
}

# node_stop N [SIGNAL]: TERM stops PostgreSQL with Patroni; KILL leaves both dead at once.
node_stop() {
  local n="$1" signal="${2:-TERM}" patroni postmaster
  patroni="$(patroni_pid "$n")" postmaster="$(postmaster_pid "$n")"
  if [ "$signal" = KILL ]; then
    alive "$patroni" && kill -KILL "$patroni"
    alive "$postmaster" && kill -KILL "$postmaster"
  fi
  stop_pid "$patroni" "$signal"
  # A postmaster that outlived its Patroni.
  postmaster="$(postmaster_pid "$n")"
  if alive "$postmaster" && [ "$signal" != KILL ]; then
    as_pg "$PG_BIN/pg_ctl" -D "$(node_dir "$n")/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -f "$(node_dir "$n")/patroni.pid"
}

# Patroni's view of the cluster: one leader, one streaming synchronous standby, and every other
# node a streaming replica.
cluster_healthy() {
  local port
  port="$(node_rest_port "${1:-1}")"
  curl -sf "http://127.0.0.1:$port/cluster" | "$SYS_PYTHON" -c '
import json, sys
members = json.load(sys.stdin)["members"]
roles = sorted(m["role"] for m in members if m["state"] in ("running", "streaming"))
want = sorted(["leader", "sync_standby"] + ["replica"] * (int(sys.argv[1]) - 1))
sys.exit(0 if roles == want else 1)' "$CLUSTER_STANDBYS"
}

leader_sql() {
  local n
  n="$(leader_node)" || die "no leader"
  as_pg psql -h "$(node_dir "$n")" -p "$(node_pg_port "$n")" -U postgres -d postgres \
    -v ON_ERROR_STOP=1 -qAtc "$1"
}

# The service's role and database, with the time limits a pooler's clients cannot send.
ensure_service_role() {
  local n
  n="$(leader_node)"
  pg_ensure_login "$(node_dir "$n")" "$(node_pg_port "$n")" "$CLUSTER_DB_USER" \
    "$CLUSTER_DB_PASSWORD" "$CLUSTER_DB_NAME"
  leader_sql "ALTER ROLE \"$CLUSTER_DB_USER\" SET lock_timeout = '10s';
    ALTER ROLE \"$CLUSTER_DB_USER\" SET statement_timeout = '30s'"
}

# All nodes at once: one bootstraps and the other copies it, or, on data kept from before, in
# synchronous mode only the node that was synchronous when they stopped may lead.
nodes_start() {
  local n
  for n in "${NODES[@]}"; do node_start "$n"; done
  wait_for 90 "a leader" leader_node
  wait_for 120 "a synchronous standby" cluster_healthy
}

# Starts whichever node's Patroni is not running.
standby_start() {
  local n
  for n in "${NODES[@]}"; do node_start "$n"; done
}

nodes_stop() {
  local n
  for n in "${NODES[@]}"; do node_stop "$n"; done
}

nodes_status() {
  local n
  for n in "${NODES[@]}"; do
    echo "pg$n         127.0.0.1:$(node_pg_port "$n") REST :$(node_rest_port "$n")  Patroni $(state_of "$(patroni_pid "$n")"), $(node_role "$n")"
  done
}
