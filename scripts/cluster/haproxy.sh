# shellcheck shell=bash
# HAProxy: the "primary" and "standby" listeners (TCP, checking Patroni's REST API) and the
# HTTP frontend on 127.0.0.1:HTTP_PORT in front of the instances.

haproxy_pid() { pid_in "$HAPROXY_DIR/haproxy.pid"; }

# pg_listener NAME PORT SOCKET_DIR: TCP to the node whose Patroni answers OPTIONS /primary
# ("primary"), or to the one with the fewest connections of those that answer
# /replica?lag=CLUSTER_STANDBY_MAX_LAG ("standby"), on a port and a socket.
pg_listener() {
  local name="$1" check="/replica?lag=$CLUSTER_STANDBY_MAX_LAG" servers="" n
  [ "$name" = primary ] && check=/primary
  for n in "${NODES[@]}"; do
    servers+="  server pg$n 127.0.0.1:$(node_pg_port "$n") check port $(node_rest_port "$n")"$'\n'
  done
  render haproxy-pg-listener.cfg NAME="$name" PORT="$2" SOCKET_DIR="$3" CHECK="$check" \
    NODE_SERVERS="${servers%$'\n'}"
}

# Every slot an instance may take is declared, in maintenance: a change of N only moves slots
# in and out through the runtime API, and HAProxy, with every connection through it, stays.
haproxy_config() {
  local i servers=""
  for ((i = 1; i <= CLUSTER_INSTANCE_SLOTS; i++)); do
    servers+="  server i$i $(instance_addr "$i"):8080 check disabled"$'\n'
  done
  render haproxy.cfg HAPROXY_DIR="$HAPROXY_DIR" HTTP_PORT="$HTTP_PORT" \
    PG_LISTENERS="$(pg_listener primary "$PRIMARY_PORT" "$PRIMARY_SOCKET_DIR"; pg_listener standby "$STANDBY_PORT" "$STANDBY_SOCKET_DIR")" \
    INSTANCE_SERVERS="${servers%$'\n'}"
}

haproxy_cmd() {
  "$SYS_PYTHON" - "$HAPROXY_DIR/stats.sock" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
out = b""
while chunk := s.recv(65536):
    out += chunk
sys.stdout.write(out.decode())
PY
}

# haproxy_states: "proxy server status" for each server.
haproxy_states() {
  haproxy_cmd "show stat" | awk -F, '$1 !~ /^#/ && $2 != "FRONTEND" && $2 != "BACKEND" && NF > 17 { print $1, $2, $18 }'
}

# backend_set I STATE: instance I's slot to "ready", "drain" (no new requests, those in
# flight go on) or "maint" (neither requests nor checks).
backend_set() { haproxy_cmd "set server instances/i$1 state $2" >/dev/null; }
# Fully up: a server leaving maintenance shows "UP 1/2" until its first check passes.
backend_up() { haproxy_states | grep -qx "instances i$1 UP"; }

# backend_busy I: the requests instance I is answering or HAProxy holds in its queue for it.
backend_busy() {
  haproxy_cmd "show stat" | awk -F, -v server="i$1" \
    '$1 == "instances" && $2 == server { busy = $3 + $5 } END { exit busy > 0 ? 0 : 1 }'
}

# backend_in I: into rotation once HAProxy's own check sees it ready.
backend_in() {
  backend_set "$1" ready
  wait_for 10 "HAProxy to see instance $1" backend_up "$1"
}

# backend_out I: out of rotation once what it has in flight is answered (30 s at most), then
# into maintenance, so that its stopping is no failed check.
backend_out() {
  alive "$(haproxy_pid)" || return 0
  backend_set "$1" drain || return 0
  wait_for 30 "instance $1 to finish its requests" not backend_busy "$1" || true
  backend_set "$1" maint
}

not() { ! "$@"; }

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
  "${ENGINE_PINNED[@]}" haproxy -db -f "$config" >>"$HAPROXY_DIR/haproxy.log" 2>&1 </dev/null &
  echo $! >"$HAPROXY_DIR/haproxy.pid"
  wait_for 10 "HAProxy" tcp_open "$HTTP_PORT"
  wait_for 10 "HAProxy's primary listener to reach the leader" primary_backend_up
}

haproxy_stop() { stop_pid "$(haproxy_pid)"; }

primary_backend_up() { haproxy_states | grep -q '^primary pg[0-9]* UP'; }
standby_backend_up() { haproxy_states | grep -q '^standby pg[0-9]* UP'; }

haproxy_status() {
  echo "haproxy     $(state_of "$(haproxy_pid)")"
  if alive "$(haproxy_pid)"; then haproxy_states | sed 's/^/  /'; fi
}
