# shellcheck shell=bash
# The service's instances, each in a network namespace of its own behind a veth, reached by
# HAProxy at CLUSTER_SUBNET.I.2:8080.

# Namespace and veth names carry a hash of CLUSTER_DIR, so two clusters never share one.
cluster_tag() { printf '%s' "$CLUSTER_DIR" | md5sum | cut -c1-6; }
instance_ns() { echo "fb-$(cluster_tag)-$1"; }
instance_host_addr() { echo "$CLUSTER_SUBNET.$1.1"; }
instance_addr() { echo "$CLUSTER_SUBNET.$1.2"; }
instance_dir() { echo "$CLUSTER_DIR/instances/$1"; }
instance_count() { cat "$CLUSTER_DIR/instances/count" 2>/dev/null || echo 0; }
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
  render instance.env PGBOUNCER_DIR="$PGBOUNCER_DIR" PGBOUNCER_PORT="$PGBOUNCER_PORT" \
    DB_USER="$CLUSTER_DB_USER" DB_PASSWORD="$CLUSTER_DB_PASSWORD" DB_NAME="$CLUSTER_DB_NAME" \
    STANDBY_SOCKET_DIR="$STANDBY_SOCKET_DIR" STANDBY_PORT="$STANDBY_PORT" \
    PRIMARY_SOCKET_DIR="$PRIMARY_SOCKET_DIR" PRIMARY_PORT="$PRIMARY_PORT" \
    JWT_SECRET="$CLUSTER_JWT_SECRET" CLUSTER_SUBNET_CIDR="$CLUSTER_SUBNET_CIDR"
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

instance_stop_now() {
  local pid
  pid="$(instance_pid "$1")"
  alive "$pid" || die "instance $1 is not running"
  kill -KILL "$pid"
}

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

instances_stop() {
  local i
  for ((i = 1; i <= $(instance_count); i++)); do instance_stop "$i"; namespace_down "$i"; done
}

instances_status() {
  local i
  for ((i = 1; i <= $(instance_count); i++)); do
    echo "instance $i  $(instance_addr "$i"):8080 ($(instance_ns "$i"))  $(state_of "$(instance_pid "$i")"), readyz: $(curl -s -m 2 "http://$(instance_addr "$i"):8080/readyz" || echo none)"
  done
}
