#!/usr/bin/env bash
# The service past one machine, laid out on this one:
#   etcd (one member) <- two PostgreSQL 15 nodes under Patroni (synchronous mode)
#   HAProxy "primary" and "standby" listeners (TCP, checking Patroni's REST API)
#   PgBouncer (transaction pooling) -> HAProxy's primary listener
#   N service instances, each in a network namespace of its own
#   HAProxy (HTTP) on 127.0.0.1:8080 in front of the instances
#
#   scripts/cluster.sh up [N]        start what is missing (N instances, 2 by default)
#   scripts/cluster.sh status        each part and its state
#   scripts/cluster.sh down          stop it all, HAProxy first, delete the namespaces
#   scripts/cluster.sh await         wait for a leader and a synchronous standby behind HAProxy
#   scripts/cluster.sh backends      HAProxy's view: "listener server state" per line
#   scripts/cluster.sh instances restart [DOTENV]   restart every instance with extra settings
#   scripts/cluster.sh kill instance I | kill leader   (kill -9; the leader: its Patroni and postmaster)
#   scripts/cluster.sh stop standby | start standby   (start: every node whose Patroni is not running)
#
# Everything lives under CLUSTER_DIR (.data/cluster); ports start at CLUSTER_PORT_BASE (25600).
# Sourced (by scripts/test.sh), it only defines the layout and the functions.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

CLUSTER_DIR="${CLUSTER_DIR:-$ROOT/.data/cluster}"
CLUSTER_PORT_BASE="${CLUSTER_PORT_BASE:-25600}"
CLUSTER_SUBNET="${CLUSTER_SUBNET:-10.210}"
CLUSTER_PACKAGES=(haproxy pgbouncer postgresql-15 patroni etcd-server etcd-client curl iproute2 nftables)
# The instances' addresses: CLUSTER_SUBNET.I.2, each behind a veth of its own.
CLUSTER_SUBNET_CIDR="$CLUSTER_SUBNET.0.0/16"
SYS_PYTHON=/usr/bin/python3

ETCD_CLIENT_PORT=$((CLUSTER_PORT_BASE + 1))
ETCD_PEER_PORT=$((CLUSTER_PORT_BASE + 2))
PRIMARY_PORT=$((CLUSTER_PORT_BASE + 31))
STANDBY_PORT=$((CLUSTER_PORT_BASE + 32))
PGBOUNCER_PORT=$((CLUSTER_PORT_BASE + 41))
HTTP_PORT=8080
PRIMARY_SOCKET_DIR="$CLUSTER_DIR/sock/primary"
STANDBY_SOCKET_DIR="$CLUSTER_DIR/sock/standby"
PGBOUNCER_DIR="$CLUSTER_DIR/pgbouncer"
HAPROXY_DIR="$CLUSTER_DIR/haproxy"
CLUSTER_ENV="$CLUSTER_DIR/env"
NODES=(1 2)

node_dir() { echo "$CLUSTER_DIR/pg$1"; }
node_pg_port() { echo $((CLUSTER_PORT_BASE + 10 + $1)); }
node_rest_port() { echo $((CLUSTER_PORT_BASE + 20 + $1)); }

# Namespace and veth names carry a hash of CLUSTER_DIR, so two clusters never share one.
cluster_tag() { printf '%s' "$CLUSTER_DIR" | md5sum | cut -c1-6; }
instance_ns() { echo "fb-$(cluster_tag)-$1"; }
instance_host_addr() { echo "$CLUSTER_SUBNET.$1.1"; }
instance_addr() { echo "$CLUSTER_SUBNET.$1.2"; }
instance_dir() { echo "$CLUSTER_DIR/instances/$1"; }
instance_count() { cat "$CLUSTER_DIR/instances/count" 2>/dev/null || echo 0; }

log() { echo "cluster: $*" >&2; }
die() { log "$*"; exit 1; }

# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND every 0.2 s.
wait_for() {
  local seconds="$1" what="$2"
  shift 2
  local tries=$((seconds * 5))
  for ((t = 0; t < tries; t++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  log "timed out after ${seconds}s waiting for $what"
  return 1
}

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }
pid_in() { cat "$1" 2>/dev/null || true; }
tcp_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# stop_pid PID [SIGNAL]: signals it, waits up to 15 s, then kills it.
stop_pid() {
  local pid="$1" signal="${2:-TERM}"
  alive "$pid" || return 0
  kill -"$signal" "$pid" 2>/dev/null || return 0
  for _ in $(seq 150); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

# ---- secrets ----

load_env() {
  if [ ! -f "$CLUSTER_ENV" ]; then
    mkdir -p "$CLUSTER_DIR"
    (
      umask 077
      cat >"$CLUSTER_ENV" <<EOF
CLUSTER_DB_USER=flights
CLUSTER_DB_NAME=flights
CLUSTER_DB_PASSWORD=$(random_secret)
CLUSTER_JWT_SECRET=$(random_secret)
CLUSTER_SUPERUSER_PASSWORD=$(random_secret)
CLUSTER_REPLICATION_PASSWORD=$(random_secret)
CLUSTER_REWIND_PASSWORD=$(random_secret)
EOF
    )
  fi
  chmod 600 "$CLUSTER_ENV"
  # shellcheck source=/dev/null
  source "$CLUSTER_ENV"
}

# ---- etcd ----

etcd_pid() { pid_in "$CLUSTER_DIR/etcd/etcd.pid"; }
etcd_healthy() { curl -sf "http://127.0.0.1:$ETCD_CLIENT_PORT/health" | grep -q '"health":"true"'; }

etcd_start() {
  alive "$(etcd_pid)" && return 0
  local dir="$CLUSTER_DIR/etcd" peer="http://127.0.0.1:$ETCD_PEER_PORT"
  mkdir -p "$dir"
  etcd --name flights --data-dir "$dir/data" \
    --listen-client-urls "http://127.0.0.1:$ETCD_CLIENT_PORT" \
    --advertise-client-urls "http://127.0.0.1:$ETCD_CLIENT_PORT" \
    --listen-peer-urls "$peer" --initial-advertise-peer-urls "$peer" \
    --initial-cluster "flights=$peer" >>"$dir/etcd.log" 2>&1 </dev/null &
  echo $! >"$dir/etcd.pid"
  wait_for 20 etcd etcd_healthy
}

# ---- PostgreSQL under Patroni ----

patroni_config() {
  local n="$1" dir pg_port rest_port
  dir="$(node_dir "$n")" pg_port="$(node_pg_port "$n")" rest_port="$(node_rest_port "$n")"
  cat <<EOF
scope: flights
name: pg$n
log:
  dir: $dir/log
restapi:
  listen: 127.0.0.1:$rest_port
  connect_address: 127.0.0.1:$rest_port
etcd3:
  hosts: 127.0.0.1:$ETCD_CLIENT_PORT
bootstrap:
  dcs:
    ttl: 10
    loop_wait: 2
    retry_timeout: 4
    maximum_lag_on_failover: 1048576
    synchronous_mode: true
    postgresql:
      use_pg_rewind: true
      use_slots: true
      parameters:
        hot_standby_feedback: "on"
        wal_log_hints: "on"
        max_connections: 200
        shared_buffers: 64MB
  initdb:
    - encoding: UTF8
    - locale: C.UTF-8
    - auth-local: trust
    - auth-host: scram-sha-256
postgresql:
  listen: 127.0.0.1:$pg_port
  connect_address: 127.0.0.1:$pg_port
  use_unix_socket: true
  data_dir: $dir/data
  bin_dir: $PG_BIN
  pgpass: $dir/pgpass
  authentication:
    superuser:
      username: postgres
      password: $CLUSTER_SUPERUSER_PASSWORD
    replication:
      username: replicator
      password: $CLUSTER_REPLICATION_PASSWORD
    rewind:
      username: rewinder
      password: $CLUSTER_REWIND_PASSWORD
  parameters:
    unix_socket_directories: $dir
  pg_hba:
    - local all all trust
    - host replication replicator 127.0.0.1/32 scram-sha-256
    - host all all 127.0.0.1/32 scram-sha-256
watchdog:
  mode: off
EOF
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

standby_node() {
  local leader n
  leader="$(leader_node)" || return 1
  for n in "${NODES[@]}"; do [ "$n" != "$leader" ] && { echo "$n"; return 0; }; done
  return 1
}

# Runs as postgres: runuser's own PID is not Patroni's, its only child is.
node_start() {
  local n="$1" dir runner child=""
  dir="$(node_dir "$n")"
  alive "$(patroni_pid "$n")" && return 0
  mkdir -p "$dir/log"
  patroni_config "$n" >"$dir/patroni.yml"
  chown -R postgres:postgres "$dir"
  chmod 700 "$dir"
  runuser -u postgres -- patroni "$dir/patroni.yml" >>"$dir/patroni.out" 2>&1 </dev/null &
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

# Patroni's view of the cluster: one leader and one streaming synchronous standby.
cluster_healthy() {
  local port
  port="$(node_rest_port "${1:-1}")"
  curl -sf "http://127.0.0.1:$port/cluster" | "$SYS_PYTHON" -c '
import json, sys
members = json.load(sys.stdin)["members"]
roles = sorted(m["role"] for m in members if m["state"] in ("running", "streaming"))
sys.exit(0 if roles == ["leader", "sync_standby"] else 1)'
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

# ---- HAProxy ----

haproxy_pid() { pid_in "$HAPROXY_DIR/haproxy.pid"; }

# pg_listener NAME PORT SOCKET_DIR: TCP to the node whose Patroni answers
# OPTIONS /primary ("primary") or /replica ("standby"), on a port and a socket.
pg_listener() {
  local name="$1" port="$2" socket_dir="$3" check n
  if [ "$name" = primary ]; then check=/primary; else check=/replica; fi
  cat <<EOF

listen $name
  bind 127.0.0.1:$port
  bind unix@$socket_dir/.s.PGSQL.$port mode 777
  option httpchk OPTIONS $check
  http-check expect status 200
  default-server inter 1s fall 2 rise 1 on-marked-down shutdown-sessions
EOF
  for n in "${NODES[@]}"; do
    echo "  server pg$n 127.0.0.1:$(node_pg_port "$n") check port $(node_rest_port "$n")"
  done
}

haproxy_config() {
  local n i count
  count="$(instance_count)"
  cat <<EOF
global
  stats socket $HAPROXY_DIR/stats.sock mode 600 level admin
  log stdout format raw local0 notice

defaults pg
  mode tcp
  log global
  timeout connect 2s
  timeout client 1h
  timeout server 1h
  timeout check 2s
EOF
  pg_listener primary "$PRIMARY_PORT" "$PRIMARY_SOCKET_DIR"
  pg_listener standby "$STANDBY_PORT" "$STANDBY_SOCKET_DIR"
  cat <<EOF

defaults api
  mode http
  log global
  timeout connect 2s
  timeout client 150s
  timeout server 150s
  timeout http-request 30s
  timeout http-keep-alive 125s
  timeout check 2s
  retries 2
  retry-on conn-failure
  option redispatch
  option forwardfor
  http-error status 502 content-type "application/json; charset=utf-8" string '{"error":"Service unavailable"}' hdr Retry-After 1
  http-error status 503 content-type "application/json; charset=utf-8" string '{"error":"Service unavailable"}' hdr Retry-After 1
  http-error status 504 content-type "application/json; charset=utf-8" string '{"error":"Service unavailable"}' hdr Retry-After 1

frontend api
  bind 127.0.0.1:$HTTP_PORT
  default_backend instances

backend instances
  balance leastconn
  option httpchk GET /readyz
  http-check expect status 200
  http-request disable-l7-retry if { method POST DELETE }
  default-server inter 1s fall 2 rise 1
EOF
  for ((i = 1; i <= count; i++)); do
    echo "  server i$i $(instance_addr "$i"):8080 check"
  done
}

haproxy_cmd() {
  "$SYS_PYTHON" - "$HAPROXY_DIR/stats.sock" "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
out = b""
while chunk := s.recv(65536):
    out += chunk
sys.stdout.write(out.decode())
EOF
}

# haproxy_states: "proxy server status" for each server.
haproxy_states() {
  haproxy_cmd "show stat" | awk -F, '$1 !~ /^#/ && $2 != "FRONTEND" && $2 != "BACKEND" && NF > 17 { print $1, $2, $18 }'
}

haproxy_start() {
  local config="$HAPROXY_DIR/haproxy.cfg" new="$HAPROXY_DIR/haproxy.cfg.new"
  mkdir -p "$HAPROXY_DIR" "$PRIMARY_SOCKET_DIR" "$STANDBY_SOCKET_DIR"
  haproxy_config >"$new"
  haproxy -c -q -f "$new" || die "HAProxy refused its configuration ($new)"
  if alive "$(haproxy_pid)"; then
    cmp -s "$new" "$config" && { rm -f "$new"; return 0; }
    stop_pid "$(haproxy_pid)"
  fi
  mv "$new" "$config"
  rm -f "$PRIMARY_SOCKET_DIR/.s.PGSQL.$PRIMARY_PORT" "$STANDBY_SOCKET_DIR/.s.PGSQL.$STANDBY_PORT"
  haproxy -db -f "$config" >>"$HAPROXY_DIR/haproxy.log" 2>&1 </dev/null &
  echo $! >"$HAPROXY_DIR/haproxy.pid"
  wait_for 10 "HAProxy" tcp_open "$HTTP_PORT"
  wait_for 10 "HAProxy's primary listener to reach the leader" primary_backend_up
}

primary_backend_up() { haproxy_states | grep -q '^primary pg[0-9]* UP'; }

# ---- PgBouncer ----

pgbouncer_running() { alive "$(pid_in "$PGBOUNCER_DIR/pgbouncer.pid")"; }

pgbouncer_up() {
  pgbouncer_running && return 0
  pgbouncer_start "$PGBOUNCER_DIR" "$PGBOUNCER_PORT" "$PRIMARY_PORT" "$CLUSTER_DB_USER" \
    "$CLUSTER_DB_PASSWORD" "$PGBOUNCER_DIR"
}

# ---- service instances ----

instance_pid() { pid_in "$(instance_dir "$1")/pid"; }

# An address of the subnet that no veth serves (an instance not started yet, or one removed)
# must find no route at all: without this one it would take the default route off the machine.
# The veths' own /30 routes are more specific and win while they exist. It outlives `down`.
subnet_guard_up() { ip route replace unreachable "$CLUSTER_SUBNET_CIDR"; }

namespace_up() {
  local i="$1" ns host_if ns_if
  subnet_guard_up
  ns="$(instance_ns "$i")" host_if="fb$(cluster_tag)h$i" ns_if="fb$(cluster_tag)n$i"
  ip netns list | grep -qw "^$ns" || ip netns add "$ns"
  if ! ip link show "$host_if" >/dev/null 2>&1; then
    ip netns exec "$ns" ip link del "$ns_if" >/dev/null 2>&1 || true
    ip link add "$host_if" type veth peer name "$ns_if"
    ip link set "$ns_if" netns "$ns"
    ip addr add "$(instance_host_addr "$i")/30" dev "$host_if"
    ip link set "$host_if" up
    ip netns exec "$ns" ip addr add "$(instance_addr "$i")/30" dev "$ns_if"
    ip netns exec "$ns" ip link set "$ns_if" up
  fi
  ip netns exec "$ns" ip link set lo up
}

namespace_down() {
  local i="$1"
  ip link del "fb$(cluster_tag)h$i" >/dev/null 2>&1 || true
  ip netns del "$(instance_ns "$i")" >/dev/null 2>&1 || true
}

# The instance's .env: the cluster's settings, then those of instances/extra.env.
instance_dotenv() {
  cat <<EOF
DB_HOST=$PGBOUNCER_DIR
DB_PORT=$PGBOUNCER_PORT
DB_USER=$CLUSTER_DB_USER
DB_PASSWORD=$CLUSTER_DB_PASSWORD
DB_NAME=$CLUSTER_DB_NAME
DB_PREPARED_STATEMENTS=off
DB_READ_HOST=$STANDBY_SOCKET_DIR
DB_READ_PORT=$STANDBY_PORT
DB_DIRECT_HOST=$PRIMARY_SOCKET_DIR
DB_DIRECT_PORT=$PRIMARY_PORT
JWT_SECRET=$CLUSTER_JWT_SECRET
SERVICE_MODE=release
TRUSTED_PROXIES=$CLUSTER_SUBNET.0.0/16
EOF
  cat "$CLUSTER_DIR/instances/extra.env" 2>/dev/null || true
}

# Later lines win: one line per name, the last one given.
last_of_each() { tac | awk -F= '/^[A-Za-z_][A-Za-z0-9_]*=/ && !seen[$1]++' | tac; }

instance_binary() { cat "$CLUSTER_DIR/instances/binary"; }
instance_ready() { curl -sf -m 2 "http://$(instance_addr "$1"):8080/readyz" >/dev/null; }

instance_start() {
  local i="$1" dir binary mode
  dir="$(instance_dir "$i")" binary="$(instance_binary)"
  alive "$(instance_pid "$i")" && return 0
  namespace_up "$i"
  mkdir -p "$dir"
  (umask 077 && instance_dotenv | last_of_each >"$dir/.env")
  mode="$(sed -n 's/^SERVICE_MODE=//p' "$dir/.env" | tr -d "'\"")"
  # SERVICE_MODE is read from the environment only; nothing else is inherited.
  (cd "$dir" && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SERVICE_MODE="${mode:-release}" \
    ip netns exec "$(instance_ns "$i")" "$binary" >>"$dir/stdout.log" 2>>"$dir/stderr.log" </dev/null) &
  echo $! >"$dir/pid"
}

instance_await() {
  local i="$1"
  wait_for 30 "instance $i to be ready" instance_ready "$i" || {
    tail -n 20 "$(instance_dir "$i")/stdout.log" "$(instance_dir "$i")/stderr.log" >&2 || true
    return 1
  }
}

instance_stop() { stop_pid "$(instance_pid "$1")"; rm -f "$(instance_dir "$1")/pid"; }

# HAProxy neither sends requests to nor checks a server in maintenance.
backend_out() { if alive "$(haproxy_pid)"; then haproxy_cmd "set server instances/i$1 state maint" >/dev/null || true; fi; }

# Out of HAProxy first, then stopped, then its namespace gone.
instance_remove() { backend_out "$1"; instance_stop "$1"; namespace_down "$1"; }

backend_up() { haproxy_states | grep -q "^instances i$1 UP"; }

instances_start() {
  local i
  instances_start_fresh
  for ((i = 1; i <= $(instance_count); i++)); do wait_for 10 "HAProxy to see instance $i" backend_up "$i"; done
}

# HAProxy sends nothing to an instance in maintenance, and takes it back once a check passes.
instances_restart() {
  local extra="${1:-}" count i
  count="$(instance_count)"
  if [ -n "$extra" ]; then cp "$extra" "$CLUSTER_DIR/instances/extra.env"; else rm -f "$CLUSTER_DIR/instances/extra.env"; fi
  for ((i = 1; i <= count; i++)); do haproxy_cmd "set server instances/i$i state maint" >/dev/null; done
  for ((i = 1; i <= count; i++)); do instance_stop "$i"; done
  instances_start_fresh
  for ((i = 1; i <= count; i++)); do haproxy_cmd "set server instances/i$i state ready" >/dev/null; done
  for ((i = 1; i <= count; i++)); do wait_for 10 "HAProxy to see instance $i" backend_up "$i"; done
}

# All at once: their migrations take turns under the service's advisory lock.
instances_start_fresh() {
  local count i
  count="$(instance_count)"
  for ((i = 1; i <= count; i++)); do instance_start "$i"; done
  for ((i = 1; i <= count; i++)); do instance_await "$i"; done
}

# ---- subcommands ----

cluster_up() {
  local count="${1:-}" i
  [ "$(id -u)" -eq 0 ] || die "run it as root (network namespaces, the postgres user)"
  install_packages "${CLUSTER_PACKAGES[@]}"
  load_env
  mkdir -p "$CLUSTER_DIR/instances"
  # postgres runs the nodes in directories below it (mktemp makes 0700 ones).
  chmod 755 "$CLUSTER_DIR"
  if [ -z "$count" ]; then count="$(instance_count)"; [ "$count" -gt 0 ] || count=2; fi
  # Before HAProxy, which checks every instance's address, runs against a missing namespace.
  subnet_guard_up
  for ((i = count + 1; i <= $(instance_count); i++)); do instance_remove "$i"; done
  echo "$count" >"$CLUSTER_DIR/instances/count"
  echo "${CLUSTER_BINARY:-$BUILD_DIR/flight_booking}" >"$CLUSTER_DIR/instances/binary"
  [ -x "$(instance_binary)" ] || die "no service binary at $(instance_binary): build it first"
  etcd_start
  nodes_start
  haproxy_start
  ensure_service_role
  pgbouncer_up
  instances_start
  log "up: http://127.0.0.1:$HTTP_PORT, $count instance(s)"
}

# Patroni's leader and synchronous standby, each behind its HAProxy listener.
cluster_await() {
  load_env
  wait_for 120 "a leader and a synchronous standby" cluster_healthy
  wait_for 10 "HAProxy's primary listener" primary_backend_up
  wait_for 10 "HAProxy's standby listener" standby_backend_up
}

standby_backend_up() { haproxy_states | grep -q '^standby pg[0-9]* UP'; }

state_of() { if alive "$1"; then echo "running (pid $1)"; else echo stopped; fi; }

cluster_status() {
  local n i
  load_env
  echo "etcd        127.0.0.1:$ETCD_CLIENT_PORT  $(state_of "$(etcd_pid)")$(etcd_healthy && echo ", healthy")"
  for n in "${NODES[@]}"; do
    echo "pg$n         127.0.0.1:$(node_pg_port "$n") REST :$(node_rest_port "$n")  Patroni $(state_of "$(patroni_pid "$n")"), $(node_role "$n")"
  done
  echo "haproxy     $(state_of "$(haproxy_pid)")"
  if alive "$(haproxy_pid)"; then haproxy_states | sed 's/^/  /'; fi
  echo "pgbouncer   $PGBOUNCER_DIR port $PGBOUNCER_PORT  $(state_of "$(pid_in "$PGBOUNCER_DIR/pgbouncer.pid")")"
  for ((i = 1; i <= $(instance_count); i++)); do
    echo "instance $i  $(instance_addr "$i"):8080 ($(instance_ns "$i"))  $(state_of "$(instance_pid "$i")"), readyz: $(curl -s -m 2 "http://$(instance_addr "$i"):8080/readyz" || echo none)"
  done
}

# HAProxy stops first: nothing checks or forwards to an instance whose namespace is gone.
cluster_down() {
  local n i
  stop_pid "$(haproxy_pid)"
  for ((i = 1; i <= $(instance_count); i++)); do instance_stop "$i"; namespace_down "$i"; done
  pgbouncer_stop "$PGBOUNCER_DIR"
  for n in "${NODES[@]}"; do node_stop "$n"; done
  stop_pid "$(etcd_pid)"
  log "down"
}

# Everything below the instances keeps its data; `down` then `up` starts where it stopped.
cluster_main() {
  local command="${1:-}"
  shift || true
  case "$command" in
    up) cluster_up "$@" ;;
    down) cluster_down ;;
    status) cluster_status ;;
    await) cluster_await ;;
    backends) haproxy_states ;;
    instances)
      [ "${1:-}" = restart ] || die "usage: cluster.sh instances restart [DOTENV]"
      load_env
      instances_restart "${2:-}"
      ;;
    kill)
      case "${1:-}" in
        instance) instance_stop_now "${2:?which instance}" ;;
        leader) load_env; node_stop "$(leader_node)" KILL ;;
        *) die "usage: cluster.sh kill instance I | kill leader" ;;
      esac
      ;;
    stop | start)
      [ "${1:-}" = standby ] || die "usage: cluster.sh $command standby"
      load_env
      if [ "$command" = stop ]; then node_stop "$(standby_node)"; else standby_start; fi
      ;;
    *) die "usage: cluster.sh up [N] | status | down | await | backends | instances restart [DOTENV] | kill instance I | kill leader | stop standby | start standby" ;;
  esac
}

instance_stop_now() {
  local pid
  pid="$(instance_pid "$1")"
  alive "$pid" || die "instance $1 is not running"
  kill -KILL "$pid"
}

# Starts whichever node's Patroni is not running.
standby_start() {
  local n
  for n in "${NODES[@]}"; do node_start "$n"; done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then cluster_main "$@"; fi
