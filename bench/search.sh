#!/usr/bin/env bash
# Flight search at half a million and a million flights, every combination of
# the search's filters, one build or several:
#   - for each size of BENCH_SEARCH_SIZES, flights seeded with SQL: 50 airports,
#     each flying to 6 others (300 routes), departures over 2027 every 5
#     minutes at random as RFC 3339 texts, 60 % in Z, the rest with +07:00,
#     +08:00, +09:00 or -05:00, 3 % free text ("TBA", ...) or no real date, 8
#     airlines, 1 % soft-deleted. The indexes the build's own migration made
#     are built again after the rows, then the table is analysed;
#   - GET /flights/ with each of the 32 combinations of from, to, airline,
#     departure_from and departure_to (none, each alone, ..., all five), fresh
#     random values each request (search.lua: `to` with `from` is one of its
#     routes, both bounds a day, one bound alone a random day), &limit=100:
#     p99 and requests a second at BENCH_SEARCH_CONNECTIONS connections;
#   - GET /flights/1 on one event loop, alone, then beside 15 connections of
#     that loop sending the slowest search of that run back to back, and
#     beside 15 sending the search that cost seconds before the fix
#     (departure_to=2000-01-01T00:00:00Z&limit=1): same_loop.py.
# The service, PostgreSQL and the clients each run on CPUs of their own
# (taskset): BENCH_SERVICE_CPUS, BENCH_PG_CPUS, BENCH_CLIENT_CPUS. PostgreSQL
# gets shared_buffers of BENCH_SEARCH_SHARED_BUFFERS (1GB).
#
# Run it in a network namespace of its own (it listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && BENCH_SEARCH_BINS="before=/tmp/old after=build/flight_booking" bench/search.sh'
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_PG_PORT, BENCH_JOBS), and
# BENCH_SEARCH_BINS ("label=path ...", default the one of FLIGHT_BOOKING_BIN or
# BUILD_DIR), BENCH_SEARCH_SIZES ("500000 1000000"), BENCH_SEARCH_SECONDS (5
# per combination, after 2 s of warm-up), BENCH_SEARCH_CONNECTIONS (16),
# BENCH_SEARCH_LIMIT (100), BENCH_SAME_LOOP_SECONDS (10).
source "$(dirname "${BASH_SOURCE[0]}")/lib/lists_common.sh"

SEARCH_SIZES="${BENCH_SEARCH_SIZES:-500000 1000000}"
SEARCH_SECONDS="${BENCH_SEARCH_SECONDS:-5}"
SEARCH_CONNECTIONS="${BENCH_SEARCH_CONNECTIONS:-16}"
SEARCH_LIMIT="${BENCH_SEARCH_LIMIT:-100}"
SAME_LOOP_SECONDS="${BENCH_SAME_LOOP_SECONDS:-10}"
SERVICE_CPUS="${BENCH_SERVICE_CPUS:-0-5}"
PG_CPUS="${BENCH_PG_CPUS:-6-11}"
CLIENT_CPUS="${BENCH_CLIENT_CPUS:-12-14}"
SEARCH_SHARED_BUFFERS="${BENCH_SEARCH_SHARED_BUFFERS:-1GB}"
P99_TARGET_MS=10
SEARCHERS=15
FILTERS=(from to airline departure_from departure_to)
PROBE_SEARCH="/flights/?departure_to=2000-01-01T00:00:00Z&limit=1"

# The values, shared with search.lua through the environment.
AIRPORTS="CGK SUB DPS KNO UPG JOG BPN PKU PLM BTH PNK BDJ MDC AMQ DJJ SOC SRG BDO LOP KOE
PDG TKG JBB BKS BTJ TTE SOQ MKW BIK LBJ SIN KUL BKK HKG NRT HND ICN PVG PEK SYD MEL PER MNL SGN
HAN DXB DOH AMS LHR CDG"
AIRPORTS="$(echo $AIRPORTS)"  # one line
AIRPORT_COUNT="$(wc -w <<<"$AIRPORTS")"
AIRLINES="Garuda Indonesia|Lion Air|Citilink|Batik Air|AirAsia|Singapore Airlines|Qatar Airways|KLM"
ROUTES_PER_AIRPORT=6
ROUTE_STEP=8  # offsets 1, 9, 17, 25, 33, 41: never the airport itself
FIRST_DAY="$(date -u -d 2027-01-01 +%s)"
DAYS=365
export AIRPORTS AIRLINES ROUTES_PER_AIRPORT ROUTE_STEP FIRST_DAY DAYS

sql_list() { sed "s/[^ ][^ ]*/'&'/g; s/ /,/g" <<<"$1"; }

# seed_search DB COUNT: COUNT flights, the build's indexes on flights built
# again after them, rather than row by row, and the table analysed.
seed_search() {
  local db="$1" count="$2" start definitions
  start="$(date +%s)"
  definitions="$(db_sql "$db" "SELECT indexdef || ';' FROM pg_indexes
    WHERE tablename = 'flights' AND indexname <> 'flights_pkey'")"
  db_sql "$db" "SELECT 'DROP INDEX ' || quote_ident(indexname) || ';' FROM pg_indexes
    WHERE tablename = 'flights' AND indexname <> 'flights_pkey'" | while read -r drop; do
    db_sql "$db" "$drop"
  done
  db_sql "$db" "SELECT setseed(0.2027);
    TRUNCATE flights RESTART IDENTITY;
    INSERT INTO flights (created_at, updated_at, deleted_at, airline, \"from\", \"to\", departure,
                         arrival, price, seats_available)
    SELECT now(), now(), CASE WHEN s.g % 100 = 50 THEN now() END,
           (string_to_array('$AIRLINES', '|'))[1 + s.g % 8],
           a.codes[1 + s.r / $ROUTES_PER_AIRPORT],
           a.codes[1 + (s.r / $ROUTES_PER_AIRPORT + 1 + $ROUTE_STEP * (s.r % $ROUTES_PER_AIRPORT)) % $AIRPORT_COUNT],
           CASE WHEN s.kind < 3 THEN (ARRAY['TBA','to be announced','morning','2027-02-30T08:00:00Z'])[1 + s.g % 4]
                ELSE to_char((s.t AT TIME ZONE 'UTC') + z.minutes * interval '1 minute',
                             'YYYY-MM-DD\"T\"HH24:MI:SS') || z.suffix END,
           to_char((s.t AT TIME ZONE 'UTC') + interval '2 hours', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'),
           450000 + (s.g % 50) * 12500.5, 20 + s.g % 160
    FROM (SELECT ARRAY[$(sql_list "$AIRPORTS")] AS codes) a,
         (SELECT g, g % 100 AS kind,
                 floor(random() * $((AIRPORT_COUNT * ROUTES_PER_AIRPORT)))::int AS r,
                 to_timestamp($FIRST_DAY) + floor(random() * $DAYS * 288) * interval '5 minutes' AS t
          FROM generate_series(1, $count) AS g) s,
         LATERAL (SELECT CASE WHEN s.kind < 60 THEN 0 WHEN s.kind < 80 THEN 420
                              WHEN s.kind < 90 THEN 480 WHEN s.kind < 95 THEN 540 ELSE -300 END AS minutes,
                         CASE WHEN s.kind < 60 THEN 'Z' WHEN s.kind < 80 THEN '+07:00'
                              WHEN s.kind < 90 THEN '+08:00' WHEN s.kind < 95 THEN '+09:00'
                              ELSE '-05:00' END AS suffix) z"
  db_sql "$db" "SET max_parallel_maintenance_workers = 4; SET maintenance_work_mem = '256MB';
    $definitions"
  db_sql "$db" "VACUUM ANALYZE flights"
  echo "$count flights seeded and indexed in $(($(date +%s) - start)) s: $(db_sql "$db" "SELECT
    pg_size_pretty(pg_relation_size('flights')) || ' table, ' ||
    pg_size_pretty(pg_indexes_size('flights')) || ' indexes ('
    || (SELECT string_agg(indexname, ', ' ORDER BY indexname) FROM pg_indexes
        WHERE tablename = 'flights') || ')'")"
}

# The combinations of FILTERS as comma-separated names, by the bits of 0..31.
combinations() {
  local mask i names
  for ((mask = 0; mask < 1 << ${#FILTERS[@]}; mask++)); do
    names=""
    for ((i = 0; i < ${#FILTERS[@]}; i++)); do
      if ((mask & 1 << i)); then names="${names:+$names,}${FILTERS[$i]}"; fi
    done
    echo "${names:-none}"
  done
}

# quiesce DB: waits (2 minutes at most) until no statement runs on DB, as
# searches a client gave up on may still run there.
quiesce() {
  local i
  for ((i = 0; i < 240; i++)); do
    [ "$(pg_sql "$WORK/pg" "$PG_PORT" "SELECT count(*) FROM pg_stat_activity
      WHERE datname = '$1' AND state = 'active'")" = 0 ] && return 0
    sleep 0.5
  done
  echo "warning: statements still running on $1" >&2
}

# measure_combinations NAME DB: each combination, its wrk output in NAME-COMBINATION.txt.
measure_combinations() {
  local name="$1" db="$2" combination url="http://127.0.0.1:$SERVICE_PORT/"
  for combination in $(combinations); do
    quiesce "$db"
    local filters="$combination"
    [ "$filters" = none ] && filters=""
    SEARCH_FILTERS="$filters" SEARCH_LIMIT="$SEARCH_LIMIT" taskset -c "$CLIENT_CPUS" \
      wrk -t2 -c"$SEARCH_CONNECTIONS" -d"${WARMUP_SECONDS}s" --timeout 10s -s "$BENCH/lua/search.lua" \
      "$url" >/dev/null
    SEARCH_FILTERS="$filters" SEARCH_LIMIT="$SEARCH_LIMIT" taskset -c "$CLIENT_CPUS" \
      wrk -t2 -c"$SEARCH_CONNECTIONS" -d"${SEARCH_SECONDS}s" --timeout 10s --latency \
      -s "$BENCH/lua/search.lua" "$url" >"$RESULTS/$name-$combination.txt"
  done
}

wrk_timeouts() { awk '/Socket errors/ { sub(/.*timeout /, ""); print $1 + 0; f = 1 } END { if (!f) print 0 }' "$RESULTS/$1.txt"; }
wrk_non2xx() { awk '/Non-2xx/ { print $NF; f = 1 } END { if (!f) print 0 }' "$RESULTS/$1.txt"; }

# search_paths COMBINATION COUNT: that many random searches of the combination,
# drawn as search.lua draws them.
search_paths() {
  awk -v filters="$1" -v count="$2" -v airports="$AIRPORTS" -v airlines="$AIRLINES" \
    -v per="$ROUTES_PER_AIRPORT" -v step="$ROUTE_STEP" -v first="$FIRST_DAY" -v days="$DAYS" \
    -v limit="$SEARCH_LIMIT" 'BEGIN {
      srand(2027); n = split(airports, code, " "); m = split(airlines, line, "|")
      split(filters, f, ","); for (i in f) want[f[i]] = 1
      for (k = 0; k < count; k++) {
        from = int(rand() * n); path = ""
        if (want["from"]) path = path "&from=" code[from + 1]
        if (want["to"]) {
          to = want["from"] ? (from + 1 + step * int(rand() * per)) % n : int(rand() * n)
          path = path "&to=" code[to + 1]
        }
        if (want["airline"]) { a = line[1 + int(rand() * m)]; gsub(/ /, "%20", a); path = path "&airline=" a }
        day = first + 86400 * int(rand() * days)
        if (want["departure_from"]) path = path "&departure_from=" strftime("%Y-%m-%dT%H:%M:%SZ", day, 1)
        if (want["departure_to"]) path = path "&departure_to=" strftime("%Y-%m-%dT%H:%M:%SZ", want["departure_from"] ? day + 86400 : day, 1)
        print "/flights/?" substr(path "&limit=" limit, 2)
      }
    }'
}

# The combination whose p99 was the highest in NAME's round; one that
# completed no request at all counts as the slowest.
slowest_combination() {
  local combination worst="" worst_ms=-1 p99
  for combination in $(combinations); do
    p99="$(wrk_p99 "$1-$combination")"
    [ "$(wrk_rps "$1-$combination")" = 0 ] && p99=999999999
    if awk -v a="$p99" -v b="$worst_ms" 'BEGIN { exit !(a > b) }'; then
      worst="$combination"
      worst_ms="$p99"
    fi
  done
  echo "$worst"
}

measure_same_loop() {
  local name="$1" db="$2" loops worst
  loops="$(nproc --all)"  # the service runs a loop per core of the machine
  worst="$(slowest_combination "$name")"
  echo "$worst" >"$RESULTS/$name-slowest.txt"
  quiesce "$db"
  # shellcheck disable=SC2046 # one path a word
  taskset -c "$CLIENT_CPUS" python3 "$BENCH/py/same_loop.py" "$SERVICE_PORT" "$loops" "$SEARCHERS" \
    "$SAME_LOOP_SECONDS" /flights/1 $(search_paths "$worst" 500) >"$RESULTS/$name-same-loop-slowest.txt"
  quiesce "$db"
  taskset -c "$CLIENT_CPUS" python3 "$BENCH/py/same_loop.py" "$SERVICE_PORT" "$loops" "$SEARCHERS" \
    "$SAME_LOOP_SECONDS" /flights/1 "$PROBE_SEARCH" >"$RESULTS/$name-same-loop-probe.txt"
}

print_round() {
  local name="$1" combination p99 misses=0
  {
    echo
    echo "== $name ($(date -u +%Y-%m-%dT%H:%MZ), load $(cut -d' ' -f1 /proc/loadavg)):" \
      "$SEARCH_CONNECTIONS connections, &limit=$SEARCH_LIMIT, ${SEARCH_SECONDS}s each;" \
      "service on CPUs $SERVICE_CPUS, PostgreSQL on $PG_CPUS, clients on $CLIENT_CPUS"
    printf '%-52s %9s %9s %9s %8s %8s\n' filters req/s p50_ms p99_ms timeouts non-2xx
    for combination in $(combinations); do
      p99="$(wrk_p99 "$name-$combination")"
      awk -v a="$p99" -v t="$P99_TARGET_MS" 'BEGIN { exit !(a < t) }' || misses=$((misses + 1))
      printf '%-52s %9s %9s %9s %8s %8s\n' "$combination" "$(wrk_rps "$name-$combination")" \
        "$(wrk_p50 "$name-$combination")" "$p99" "$(wrk_timeouts "$name-$combination")" \
        "$(wrk_non2xx "$name-$combination")"
    done
    echo "combinations with p99 >= ${P99_TARGET_MS} ms: $misses of 32"
    echo "GET /flights/1 on one loop, beside $SEARCHERS searchers of its loop sending" \
      "the slowest combination ($(cat "$RESULTS/$name-slowest.txt")):"
    sed 's/^/  /' "$RESULTS/$name-same-loop-slowest.txt"
    echo "... and beside $SEARCHERS sending $PROBE_SEARCH:"
    sed 's/^/  /' "$RESULTS/$name-same-loop-probe.txt"
  } | tee -a "$RESULTS/summary.txt"
}

pin_postgres() {
  local postmaster
  postmaster="$(head -1 "$WORK/pg/data/postmaster.pid")"
  taskset -a -p -c "$PG_CPUS" "$postmaster" >/dev/null
  pgrep -P "$postmaster" | while read -r child; do taskset -a -p -c "$PG_CPUS" "$child" >/dev/null; done
}

search_main() {
  local bins="${BENCH_SEARCH_BINS:-}" entry label size db round=0
  # With builds named, nothing is built; each path is made absolute, as the
  # service runs in a directory of its own.
  if [ -n "$bins" ]; then
    local named=""
    for entry in $bins; do named="$named ${entry%%=*}=$(realpath "${entry#*=}")"; done
    bins="$named"
    FLIGHT_BOOKING_BIN="${bins#* }"
    FLIGHT_BOOKING_BIN="${FLIGHT_BOOKING_BIN%% *}"
    FLIGHT_BOOKING_BIN="${FLIGHT_BOOKING_BIN#*=}"
  fi
  begin_lists_bench
  [ -n "$bins" ] || bins="service=$(realpath "$FLIGHT_BOOKING_BIN")"
  # Room for a million flights and their indexes (about 450 MB), as a server
  # holding them would have.
  pg_sql "$WORK/pg" "$PG_PORT" "ALTER SYSTEM SET shared_buffers = '$SEARCH_SHARED_BUFFERS'"
  as_pg "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -w -t 60 restart >/dev/null
  pin_postgres
  echo "Search bench, commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores" |
    tee "$RESULTS/summary.txt"
  for size in $SEARCH_SIZES; do
    for entry in $bins; do
      label="${entry%%=*}"
      FLIGHT_BOOKING_BIN="${entry#*=}"
      round=$((round + 1))
      db="flights_search_$round"
      pg_sql "$WORK/pg" "$PG_PORT" "CREATE DATABASE \"$db\" OWNER \"$DB_USER\""
      start_server "$db" "$CLIENTS"  # its start-up creates the tables, functions and indexes
      stop_server
      seed_search "$db" "$size" | tee -a "$RESULTS/summary.txt"
      start_server "$db" "$CLIENTS"
      taskset -a -p -c "$SERVICE_CPUS" "$SERVER_PID" >/dev/null
      measure_combinations "$label-$size" "$db"
      measure_same_loop "$label-$size" "$db"
      stop_server
      print_round "$label-$size"
      pg_sql "$WORK/pg" "$PG_PORT" "DROP DATABASE \"$db\" WITH (FORCE)"
    done
  done
}

search_main "$@"
