# shellcheck shell=bash
# The cluster's layout (directories, ports, names) and the helpers its parts share.
# Sourced by scripts/cluster.sh before the parts.
# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

CLUSTER_DIR="${CLUSTER_DIR:-$ROOT/.data/cluster}"
CLUSTER_PORT_BASE="${CLUSTER_PORT_BASE:-25600}"
CLUSTER_SUBNET="${CLUSTER_SUBNET:-10.210}"
CLUSTER_PACKAGES=(haproxy pgbouncer postgresql-15 patroni etcd-server etcd-client curl iproute2 nftables gettext-base)
# The instances' addresses: CLUSTER_SUBNET.I.2, each behind a veth of its own.
CLUSTER_SUBNET_CIDR="$CLUSTER_SUBNET.0.0/16"
CLUSTER_TEMPLATES="$(dirname "${BASH_SOURCE[0]}")/templates"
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
# The PostgreSQL nodes: a leader and CLUSTER_STANDBYS hot standbys (`up --standbys K` records
# K; 1 unless given).
CLUSTER_STANDBYS="${CLUSTER_STANDBYS:-$(cat "$CLUSTER_DIR/standbys" 2>/dev/null || echo 1)}"
mapfile -t NODES < <(seq 1 $((CLUSTER_STANDBYS + 1)))
# The most WAL a standby may be behind the leader and still take reads (Patroni's /replica?lag=).
CLUSTER_STANDBY_MAX_LAG="${CLUSTER_STANDBY_MAX_LAG:-1MB}"
# The instances HAProxy knows of, at most (see haproxy_config).
CLUSTER_INSTANCE_SLOTS="${CLUSTER_INSTANCE_SLOTS:-8}"
# CPU sets (taskset lists), each standing in for a machine of its own: CLUSTER_INSTANCE_CPUSETS,
# one per instance, space-separated (instance I runs on the I-th; it is kept from one `up` to
# the next), and CLUSTER_ENGINE_CPUS for etcd, Patroni, PostgreSQL, HAProxy and PgBouncer;
# CLUSTER_NODE_CPUSETS, one per PostgreSQL node in the same way, puts node N (its Patroni and
# PostgreSQL) on a set of its own instead. Unset, each runs on every CPU.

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
state_of() { if alive "$1"; then echo "running (pid $1)"; else echo stopped; fi; }

# The prefix that runs a command on CLUSTER_ENGINE_CPUS when that is set: a word list, not a
# function, so that `$!` after "${ENGINE_PINNED[@]}" COMMAND & is COMMAND's own PID. Pinned from
# its start: HAProxy runs a thread per CPU it finds it may use.
ENGINE_PINNED=()
[ -z "${CLUSTER_ENGINE_CPUS:-}" ] || ENGINE_PINNED=(taskset -c "$CLUSTER_ENGINE_CPUS")

# stop_pid PID [SIGNAL]: signals it, waits up to 15 s, then kills it.
stop_pid() {
  local pid="$1" signal="${2:-TERM}"
  alive "$pid" || return 0
  kill -"$signal" "$pid" 2>/dev/null || return 0
  for _ in $(seq 150); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

# render TEMPLATE NAME=VALUE...: the template of templates/ with ${NAME} replaced by VALUE for
# the names given, and every other $ left as it is.
render() {
  local template="$CLUSTER_TEMPLATES/$1" names="" pair
  shift
  for pair in "$@"; do names+=" \${${pair%%=*}}"; done
  env "$@" envsubst "$names" <"$template"
}

# The cluster's secrets, made once and kept in CLUSTER_ENV (mode 0600).
load_env() {
  if [ ! -f "$CLUSTER_ENV" ]; then
    mkdir -p "$CLUSTER_DIR"
    (
      umask 077
      render secrets.env DB_PASSWORD="$(random_secret)" JWT_SECRET="$(random_secret)" \
        SUPERUSER_PASSWORD="$(random_secret)" REPLICATION_PASSWORD="$(random_secret)" \
        REWIND_PASSWORD="$(random_secret)" >"$CLUSTER_ENV"
    )
  fi
  chmod 600 "$CLUSTER_ENV"
  # shellcheck source=/dev/null
  source "$CLUSTER_ENV"
}
