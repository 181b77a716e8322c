# shellcheck shell=bash
# PgBouncer (transaction pooling) in front of HAProxy's primary listener, so that it follows a
# failover by itself; the instances reach it on its Unix socket in PGBOUNCER_DIR.

pgbouncer_pid() { pid_in "$PGBOUNCER_DIR/pgbouncer.pid"; }
pgbouncer_running() { alive "$(pgbouncer_pid)"; }

pgbouncer_up() {
  pgbouncer_running && return 0
  pgbouncer_start "$PGBOUNCER_DIR" "$PGBOUNCER_PORT" "$PRIMARY_PORT" "$CLUSTER_DB_USER" \
    "$CLUSTER_DB_PASSWORD" "$PGBOUNCER_DIR"
  # It daemonizes itself (one thread): pinned once it runs.
  if [ -n "${CLUSTER_ENGINE_CPUS:-}" ]; then taskset -cp "$CLUSTER_ENGINE_CPUS" "$(pgbouncer_pid)" >/dev/null; fi
}

pgbouncer_status() {
  echo "pgbouncer   $PGBOUNCER_DIR port $PGBOUNCER_PORT  $(state_of "$(pgbouncer_pid)")"
}
