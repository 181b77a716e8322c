# shellcheck shell=bash
# etcd: one member on 127.0.0.1, Patroni's store of who leads.

etcd_pid() { pid_in "$CLUSTER_DIR/etcd/etcd.pid"; }
etcd_healthy() { curl -sf "http://127.0.0.1:$ETCD_CLIENT_PORT/health" | grep -q '"health":"true"'; }

etcd_start() {
  alive "$(etcd_pid)" && return 0
  local dir="$CLUSTER_DIR/etcd" peer="http://127.0.0.1:$ETCD_PEER_PORT"
  mkdir -p "$dir"
  "${ENGINE_PINNED[@]}" etcd --name flights --data-dir "$dir/data" \
    --listen-client-urls "http://127.0.0.1:$ETCD_CLIENT_PORT" \
    --advertise-client-urls "http://127.0.0.1:$ETCD_CLIENT_PORT" \
    --listen-peer-urls "$peer" --initial-advertise-peer-urls "$peer" \
    --initial-cluster "flights=$peer" >>"$dir/etcd.log" 2>&1 </dev/null &
  echo $! >"$dir/etcd.pid"
  wait_for 20 etcd etcd_healthy
}

etcd_stop() { stop_pid "$(etcd_pid)"; }

etcd_status() {
  echo "etcd        127.0.0.1:$ETCD_CLIENT_PORT  $(state_of "$(etcd_pid)")$(etcd_healthy && echo ", healthy")"
}
