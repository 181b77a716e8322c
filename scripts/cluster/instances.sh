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
# instance_cpus I: the I-th of the CPU sets `up` recorded, or nothing (every CPU).
instance_cpus() { awk -v i="$1" '{ print $i }' "$CLUSTER_DIR/instances/cpusets" 2>/dev/null || true; }
instance_ready() { curl -sf -m 2 "http://$(instance_addr "$1"):8080/readyz" >/dev/null; }
supervisor_pid() { pid_in "$(instance_dir "$1")/supervisor.pid"; }

# Under a supervisor of its own (supervise.sh), which starts it again when it fails.
instance_start() {
  local i="$1" dir
  dir="$(instance_dir "$i")"
  alive "$(supervisor_pid "$i")" && return 0
  # One whose supervisor was stopped (`supervisor stop I`) runs on, unsupervised.
  alive "$(instance_pid "$i")" && return 0
  namespace_up "$i"
  mkdir -p "$dir"
  rm -f "$dir/pid"
  (umask 077 && instance_dotenv | last_of_each >"$dir/.env")
  # Its output to a file: one holding the caller's stdout would keep a pipe reading it open.
  "$CLUSTER_PARTS/supervise.sh" "$dir" "$(instance_ns "$i")" "$(instance_binary)" "$(instance_cpus "$i")" \
    </dev/null >>"$dir/supervisor.log" 2>&1 &
  echo $! >"$dir/supervisor.pid"
}

instance_await() {
  local i="$1"
  wait_for 30 "instance $i to be ready" instance_ready "$i" || {
    tail -n 20 "$(instance_dir "$i")/stdout.log" "$(instance_dir "$i")/stderr.log" >&2 || true
    return 1
  }
}

# The supervisor first, so that it starts nothing again; then SIGTERM, which drains.
instance_stop() {
  supervisor_stop "$1"
  stop_pid "$(instance_pid "$1")"
  rm -f "$(instance_dir "$1")/pid"
}

supervisor_stop() { stop_pid "$(supervisor_pid "$1")"; rm -f "$(instance_dir "$1")/supervisor.pid"; }

instance_stop_now() {
  local pid
  pid="$(instance_pid "$1")"
  alive "$pid" || die "instance $1 is not running"
  kill -KILL "$pid"
}

# Out of rotation once its requests are answered, then stopped, then its namespace gone.
instance_remove() { backend_out "$1"; instance_stop "$1"; namespace_down "$1"; }

# The missing instances started and every one in rotation; those running are left alone.
instances_start() {
  local i
  instances_start_fresh
  for ((i = 1; i <= $(instance_count); i++)); do backend_in "$i"; done
}

# For tests: every instance at once, so that the new settings hold everywhere together.
# HAProxy sends nothing to an instance in maintenance, and takes it back once a check passes.
instances_restart() {
  local extra="${1:-}" count i
  count="$(instance_count)"
  if [ -n "$extra" ]; then cp "$extra" "$CLUSTER_DIR/instances/extra.env"; else rm -f "$CLUSTER_DIR/instances/extra.env"; fi
  for ((i = 1; i <= count; i++)); do backend_set "$i" maint; done
  for ((i = 1; i <= count; i++)); do instance_stop "$i"; done
  instances_start_fresh
  for ((i = 1; i <= count; i++)); do backend_in "$i"; done
}

# All at once: their migrations take turns under the service's advisory lock.
instances_start_fresh() {
  local count i
  count="$(instance_count)"
  for ((i = 1; i <= count; i++)); do instance_start "$i"; done
  for ((i = 1; i <= count; i++)); do instance_await "$i"; done
}

# instance_replace I: out of rotation and drained, stopped, started on the binary of
# instances/binary, and back in once ready; the others answer meanwhile.
instance_replace() {
  backend_out "$1"
  instance_stop "$1"
  instance_start "$1"
  instance_await "$1"
  backend_in "$1"
}

# instances_deploy [BINARY]: one instance after the other onto BINARY (the same one unless
# given). A lone instance gets a second one for the time of its own restart.
instances_deploy() {
  local binary="${1:-}" count i
  count="$(instance_count)"
  [ "$count" -gt 0 ] || die "no instances to deploy to"
  if [ -n "$binary" ]; then
    [ -x "$binary" ] || die "no service binary at $binary"
    echo "$binary" >"$CLUSTER_DIR/instances/binary"
  fi
  if [ "$count" -eq 1 ]; then
    instance_start 2
    instance_await 2
    backend_in 2
  fi
  for ((i = 1; i <= count; i++)); do instance_replace "$i"; done
  if [ "$count" -eq 1 ]; then instance_remove 2; fi
}

instances_stop() {
  local i
  for ((i = 1; i <= $(instance_count); i++)); do instance_stop "$i"; namespace_down "$i"; done
}

instances_status() {
  local i cpus
  for ((i = 1; i <= $(instance_count); i++)); do
    cpus="$(instance_cpus "$i")"
    echo "instance $i  $(instance_addr "$i"):8080 ($(instance_ns "$i")${cpus:+, CPUs $cpus})  $(state_of "$(instance_pid "$i")"), supervisor $(state_of "$(supervisor_pid "$i")"), readyz: $(curl -s -m 2 "http://$(instance_addr "$i"):8080/readyz" || echo none)"
  done
}
