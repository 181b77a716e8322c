#!/usr/bin/env bash
# The service past one machine, laid out on this one:
#   etcd (one member) <- two PostgreSQL 15 nodes under Patroni (synchronous mode)
#   HAProxy "primary" and "standby" listeners (TCP, checking Patroni's REST API)
#   PgBouncer (transaction pooling) -> HAProxy's primary listener
#   N service instances, each in a network namespace of its own
#   HAProxy (HTTP) on 127.0.0.1:8080 in front of the instances
#
#   scripts/cluster.sh up [N] [--standbys K]   start what is missing (N instances, 2 by default;
#                                    K hot standbys, 1 unless given, kept from one up to the next);
#                                    to another N, instances join or leave HAProxy's rotation one by one
#   scripts/cluster.sh deploy [BINARY]  restart every instance in turn (onto BINARY), drained first
#   scripts/cluster.sh status        each part and its state
#   scripts/cluster.sh down          stop it all, HAProxy first, delete the namespaces
#   scripts/cluster.sh await         wait for a leader and a synchronous standby behind HAProxy
#   scripts/cluster.sh backends      HAProxy's view: "listener server state" per line
#   scripts/cluster.sh instances restart [DOTENV]   restart every instance with extra settings
#   scripts/cluster.sh kill instance I | kill leader   (kill -9; the leader: its Patroni and postmaster)
#   scripts/cluster.sh stop standby | start standby   (stop: every standby; start: every node whose
#                                    Patroni is not running)
#   scripts/cluster.sh supervisor stop I   instance I runs on, but is not started again when it ends
#
# Each part is a script of scripts/cluster/ and its configuration a template of
# scripts/cluster/templates/. Everything lives under CLUSTER_DIR (.data/cluster); ports start at
# CLUSTER_PORT_BASE (25600). Sourced (by scripts/test.sh), it only defines the layout and the
# functions.
CLUSTER_PARTS="$(dirname "${BASH_SOURCE[0]}")/cluster"
# shellcheck source=scripts/cluster/layout.sh
source "$CLUSTER_PARTS/layout.sh"
# shellcheck source=scripts/cluster/etcd.sh
source "$CLUSTER_PARTS/etcd.sh"
# shellcheck source=scripts/cluster/patroni.sh
source "$CLUSTER_PARTS/patroni.sh"
# shellcheck source=scripts/cluster/haproxy.sh
source "$CLUSTER_PARTS/haproxy.sh"
# shellcheck source=scripts/cluster/pgbouncer.sh
source "$CLUSTER_PARTS/pgbouncer.sh"
# shellcheck source=scripts/cluster/instances.sh
source "$CLUSTER_PARTS/instances.sh"

cluster_up() {
  local count="" i
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --standbys) standbys_set "${2:?how many standbys}"; shift 2 ;;
      *) count="$1"; shift ;;
    esac
  done
  [ "$(id -u)" -eq 0 ] || die "run it as root (network namespaces, the postgres user)"
  install_packages "${CLUSTER_PACKAGES[@]}"
  load_env
  mkdir -p "$CLUSTER_DIR/instances"
  # postgres runs the nodes in directories below it (mktemp makes 0700 ones).
  chmod 755 "$CLUSTER_DIR"
  if [ -z "$count" ]; then count="$(instance_count)"; [ "$count" -gt 0 ] || count=2; fi
  [ "$count" -le "$CLUSTER_INSTANCE_SLOTS" ] || die "at most $CLUSTER_INSTANCE_SLOTS instances (CLUSTER_INSTANCE_SLOTS)"
  # Before HAProxy, which checks every instance's address, runs against a missing namespace.
  subnet_guard_up
  for ((i = count + 1; i <= $(instance_count); i++)); do instance_remove "$i"; done
  echo "$count" >"$CLUSTER_DIR/instances/count"
  # The binary of the last deploy stays, unless CLUSTER_BINARY names another.
  if [ -n "${CLUSTER_BINARY:-}" ] || [ ! -f "$CLUSTER_DIR/instances/binary" ]; then
    echo "${CLUSTER_BINARY:-$BUILD_DIR/flight_booking}" >"$CLUSTER_DIR/instances/binary"
  fi
  [ -x "$(instance_binary)" ] || die "no service binary at $(instance_binary): build it first"
  if [ -n "${CLUSTER_INSTANCE_CPUSETS+set}" ]; then echo "$CLUSTER_INSTANCE_CPUSETS" >"$CLUSTER_DIR/instances/cpusets"; fi
  etcd_start
  nodes_start
  haproxy_start
  ensure_service_role
  pgbouncer_up
  instances_start
  log "up: http://127.0.0.1:$HTTP_PORT, $count instance(s)"
}

# standbys_set K: K hot standbys from now on (recorded for the next commands).
standbys_set() {
  [[ "$1" =~ ^[1-8]$ ]] || die "--standbys takes 1 to 8"
  CLUSTER_STANDBYS="$1"
  mapfile -t NODES < <(seq 1 $((CLUSTER_STANDBYS + 1)))
  mkdir -p "$CLUSTER_DIR"
  echo "$CLUSTER_STANDBYS" >"$CLUSTER_DIR/standbys"
}

standbys_stop() {
  local n
  for n in $(standby_nodes); do node_stop "$n"; done
}

# Patroni's leader and synchronous standby, each behind its HAProxy listener.
cluster_await() {
  load_env
  wait_for 120 "a leader and a synchronous standby" cluster_healthy
  wait_for 10 "HAProxy's primary listener" primary_backend_up
  wait_for 10 "HAProxy's standby listener" standby_backend_up
}

cluster_status() {
  load_env
  etcd_status
  nodes_status
  haproxy_status
  pgbouncer_status
  instances_status
}

# HAProxy stops first: nothing checks or forwards to an instance whose namespace is gone.
cluster_down() {
  haproxy_stop
  instances_stop
  pgbouncer_stop "$PGBOUNCER_DIR"
  nodes_stop
  etcd_stop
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
    deploy) load_env; instances_deploy "${1:-}" ;;
    supervisor)
      [ "${1:-}" = stop ] || die "usage: cluster.sh supervisor stop I"
      supervisor_stop "${2:?which instance}"
      ;;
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
      if [ "$command" = stop ]; then standbys_stop; else standby_start; fi
      ;;
    *) die "usage: cluster.sh up [N] [--standbys K] | status | down | await | backends | deploy [BINARY] | instances restart [DOTENV] | kill instance I | kill leader | stop standby | start standby | supervisor stop I" ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then cluster_main "$@"; fi
