#!/usr/bin/env bash
# supervise.sh DIR NAMESPACE BINARY [CPUS]: runs one instance in its namespace, from DIR (its
# .env and logs), on the CPUs of the taskset list CPUS (every CPU unless given), and starts it again a second after it ends in failure, as systemd's
# Restart=on-failure would. A clean exit (what SIGTERM's drain ends in) ends the supervisor too.
# Stopping the supervisor (SIGTERM) leaves the instance running: whoever stops it stops the
# instance next, by the PID this writes to DIR/pid.
dir="$1" ns="$2" binary="$3" cpus="${4:-}"
pinned=()
[ -z "$cpus" ] || pinned=(taskset -c "$cpus")
while :; do
  mode="$(sed -n 's/^SERVICE_MODE=//p' "$dir/.env" | tr -d "'\"")"
  # SERVICE_MODE is read from the environment only; nothing else is inherited.
  (cd "$dir" && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SERVICE_MODE="${mode:-release}" \
    "${pinned[@]}" ip netns exec "$ns" "$binary" >>"$dir/stdout.log" 2>>"$dir/stderr.log" </dev/null) &
  echo $! >"$dir/pid"
  wait $! && exit 0
  status=$?
  echo "$(date -u +%FT%TZ) exited with status $status; starting it again in 1 s" >>"$dir/supervisor.log"
  sleep 1
done
