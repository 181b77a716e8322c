#!/usr/bin/env bash
# Where one instance's lookups (GET /flights/:id) and bookings (POST /bookings/) lose speed on
# their way through the cluster of scripts/cluster.sh: the same pinned instance, reached
# through HAProxy on :8080, with its connections taken past one hop after another:
#   cluster       as cluster.sh sets it: writes through PgBouncer, reads through HAProxy's
#                 standby listener, prepared statements off
#   no_pooler     writes through HAProxy's primary listener instead of PgBouncer
#   prepared      no_pooler with prepared statements on (nothing pools the sessions)
#   direct        prepared, straight on the leader's and the standby's own sockets
# all in one run on a cluster of its own in a temporary directory, with the instance, the
# engines and wrk on CPU sets of their own; the cores HAProxy, PgBouncer and PostgreSQL took
# beside each figure.
#
# Run it as root in a network namespace of its own (the cluster listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && BUILD_DIR=build bench/cluster_hops.sh'
# Knobs: BUILD_DIR, BENCH_SECONDS (10 per figure), BENCH_CONNECTIONS (64), BENCH_THREADS (4),
# BENCH_INSTANCE_CPUSETS ("0-1"), BENCH_ENGINE_CPUS (8-10), BENCH_WRK_CPUS (11-14),
# BENCH_WAYS ("cluster no_pooler prepared direct").
BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$BENCH_ROOT/build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$BENCH_ROOT/$BUILD_DIR" ;; esac
CLUSTER_DIR="$(mktemp -d /tmp/flights-bench-cluster.XXXXXX)"
CLUSTER_BINARY="$BUILD_DIR/flight_booking"
CLUSTER_INSTANCE_CPUSETS="${BENCH_INSTANCE_CPUSETS:-0-1}"
CLUSTER_ENGINE_CPUS="${BENCH_ENGINE_CPUS:-8-10}"
export BUILD_DIR CLUSTER_DIR CLUSTER_BINARY CLUSTER_INSTANCE_CPUSETS CLUSTER_ENGINE_CPUS
# shellcheck source=scripts/cluster.sh source-path=SCRIPTDIR/..
source "$BENCH_ROOT/scripts/cluster.sh"

SECONDS_EACH="${BENCH_SECONDS:-10}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
THREADS="${BENCH_THREADS:-4}"
WRK_CPUS="${BENCH_WRK_CPUS:-11-14}"
read -r -a WAYS <<<"${BENCH_WAYS:-cluster no_pooler prepared direct}"
FLIGHTS=1000
RESULTS="$ROOT/bench/results/hops-$(date +%Y%m%d-%H%M%S)"
CTL="$ROOT/scripts/cluster.sh"

cleanup() {
  "$CTL" down || true
  rm -rf "$CLUSTER_DIR"
}

service_sql() {
  local n
  n="$(leader_node)"
  as_pg psql -h "$(node_dir "$n")" -p "$(node_pg_port "$n")" -U postgres -d "$CLUSTER_DB_NAME" \
    -v ON_ERROR_STOP=1 -qAtc "$1"
}

post() { curl -sf -H 'Content-Type: application/json' "http://127.0.0.1:$HTTP_PORT$1" -d "$2"; }

# Flights with seats enough for every booking of the run, and a booker's token in TOKEN.
seed() {
  service_sql "INSERT INTO flights (created_at, updated_at, airline, \"from\", \"to\", price, seats_available)
    SELECT now(), now(), 'B', 'AMS', 'JFK', 100 + g, 10000000 FROM generate_series(1, $FLIGHTS) AS g;
    ANALYZE flights;"
  post /auth/signup '{"email":"booker@example.com","password":"pw-123456"}' >/dev/null
  TOKEN="$(post /auth/login '{"email":"booker@example.com","password":"pw-123456"}' |
    sed 's/.*"token":"\([^"]*\)".*/\1/')"
  export TOKEN FLIGHT_IDS="$FLIGHTS"
}

# way_env WAY: the settings that take the instance's connections past the hops WAY skips.
way_env() {
  local leader standby
  leader="$(leader_node)" standby="$(standby_node)"
  case "$1" in
    cluster) ;;
    no_pooler) printf 'DB_HOST=%s\nDB_PORT=%s\n' "$PRIMARY_SOCKET_DIR" "$PRIMARY_PORT" ;;
    prepared) printf 'DB_HOST=%s\nDB_PORT=%s\nDB_PREPARED_STATEMENTS=on\n' "$PRIMARY_SOCKET_DIR" "$PRIMARY_PORT" ;;
    direct)
      printf 'DB_HOST=%s\nDB_PORT=%s\nDB_READ_HOST=%s\nDB_READ_PORT=%s\nDB_PREPARED_STATEMENTS=on\n' \
        "$(node_dir "$leader")" "$(node_pg_port "$leader")" "$(node_dir "$standby")" "$(node_pg_port "$standby")"
      ;;
  esac
}

# postgres_jiffies: the CPU time of both nodes' PostgreSQL processes, in clock ticks.
postgres_jiffies() {
  local n postmaster pids=()
  for n in "${NODES[@]}"; do
    postmaster="$(postmaster_pid "$n")"
    [ -n "$postmaster" ] || continue
    pids+=("$postmaster")
    mapfile -t -O "${#pids[@]}" pids < <(pgrep -P "$postmaster")
  done
  for pid in "${pids[@]}"; do cat "/proc/$pid/stat" 2>/dev/null; done | awk '{ t += $14 + $15 } END { print t + 0 }'
}
process_jiffies() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
cores_of() { awk -v b="$1" -v a="$2" -v s="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (a - b) / hz / s }'; }

# wrk_run NAME SCRIPT: a 2 s warm-up, then the figure into NAME.txt and the cores HAProxy,
# PgBouncer, PostgreSQL and the instance took into NAME.cpu.
wrk_run() {
  local name="$1" url="http://127.0.0.1:$HTTP_PORT/" before after
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d2s -s "$2" "$url" >/dev/null
  before="$(process_jiffies "$(haproxy_pid)") $(process_jiffies "$(pgbouncer_pid)") $(postgres_jiffies) $(process_jiffies "$(instance_pid 1)")"
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_EACH}s" --latency -s "$2" "$url" >"$RESULTS/$name.txt"
  after="$(process_jiffies "$(haproxy_pid)") $(process_jiffies "$(pgbouncer_pid)") $(postgres_jiffies) $(process_jiffies "$(instance_pid 1)")"
  read -r -a b <<<"$before"
  read -r -a a <<<"$after"
  echo "$(for k in 0 1 2 3; do cores_of "${b[k]}" "${a[k]}" "$SECONDS_EACH"; printf ' '; done)$(cut -d' ' -f1 /proc/loadavg)" >"$RESULTS/$name.cpu"
  if grep -qE 'Non-2xx|Socket errors' "$RESULTS/$name.txt"; then
    echo "warning: $name had errors:" >&2
    grep -E 'Non-2xx|Socket errors' "$RESULTS/$name.txt" >&2
  fi
}

rps() { awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$RESULTS/$1.txt"; }

measure() {
  local way="$1" extra="$CLUSTER_DIR/$1.env"
  echo "== $way"
  way_env "$way" >"$extra"
  "$CTL" instances restart "$extra"
  wrk_run "by_id_$way" "$ROOT/bench/lua/by_id.lua"
  wrk_run "book_$way" "$ROOT/bench/lua/book.lua"
}

summary() {
  local route way base h p g i load
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${SECONDS_EACH}s per figure; wrk -t$THREADS -c$CONNECTIONS on CPUs $WRK_CPUS)"
    echo "the instance on CPUs $CLUSTER_INSTANCE_CPUSETS; engines on $CLUSTER_ENGINE_CPUS; cores taken during each figure"
    printf '%-18s %-10s %9s %9s %8s %9s %9s %9s %6s\n' route way "req/s" "vs direct" haproxy pgbouncer postgres instance load
    for route in by_id book; do
      base="$(rps "${route}_direct")"
      for way in "${WAYS[@]}"; do
        read -r h p g i load <"$RESULTS/${route}_$way.cpu"
        printf '%-18s %-10s %9s %9s %8s %9s %9s %9s %6s\n' \
          "$([ "$route" = by_id ] && echo "GET /flights/:id" || echo "POST /bookings/")" "$way" \
          "$(rps "${route}_$way")" \
          "$(awk -v a="$(rps "${route}_$way")" -v b="$base" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
          "$h" "$p" "$g" "$i" "$load"
      done
    done
  } | tee "$RESULTS/summary.txt"
}

bench_main() {
  install_packages wrk curl
  [ -x "$CLUSTER_BINARY" ] || die "build the service first: no $CLUSTER_BINARY"
  mkdir -p "$RESULTS"
  trap cleanup EXIT
  "$CTL" up 1
  load_env
  seed
  local way
  for way in "${WAYS[@]}"; do measure "$way"; done
  summary
}

bench_main "$@"
