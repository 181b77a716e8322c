#!/usr/bin/env bash
# Flight search at a million flights, in one run:
#   - 1,000,000 flights seeded with SQL: 50 airports, each flying to 6 others
#     (300 routes), departures over 2027 every 5 minutes at random as RFC 3339
#     texts, 60 % in Z, the rest with +07:00, +08:00, +09:00 or -05:00, 3 %
#     free text ("TBA", ...) or no real date, 1 % soft-deleted: about nine
#     flights a route and day. Also 250,000 bookings, a million passengers
#     (four a booking) and a transaction a booking.
#   - the statements the service sends for a search and for
#     GET /passengers/?booking_id=K, read from PostgreSQL's statement log, and
#     the plan of every one of them (auto_explain) while one connection sends
#     searches for a second: how many ran on a generic plan, and on which index;
#   - EXPLAIN (ANALYZE, BUFFERS) of the search by route and one day (the whole
#     answer and a page of 20), of passengers and transactions by booking, each
#     as a prepared statement: its first execution, the ninth (after five
#     PostgreSQL may keep a generic plan) and a forced generic plan; and the
#     same for a page of 20 over the route's whole year;
#   - GET /flights/?from=&to=&departure_from=&departure_to= over a random route
#     and day (search.lua), and the same with &limit=20, at 16 connections,
#     with prepared statements (the default) in the order whole, page, page,
#     whole, and with DB_PREPARED_STATEMENTS=off between the two rounds.
#
# Run it in a network namespace of its own (it listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && BUILD_DIR=build bench/search.sh'
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_SECONDS, BENCH_CLIENTS,
# BENCH_PG_PORT, BENCH_JOBS), FLIGHT_BOOKING_BIN (nothing is built when set),
# BENCH_SEARCH_FLIGHTS (1000000), BENCH_SEARCH_BOOKINGS (250000),
# BENCH_SEARCH_CONNECTIONS (16).
source "$(dirname "${BASH_SOURCE[0]}")/lists_common.sh"

SEARCH_DB=flights_search
SEARCH_FLIGHTS="${BENCH_SEARCH_FLIGHTS:-1000000}"
SEARCH_BOOKINGS="${BENCH_SEARCH_BOOKINGS:-250000}"
SEARCH_CONNECTIONS="${BENCH_SEARCH_CONNECTIONS:-16}"
P99_TARGET_MS=10

# The routes, shared with search.lua through the environment.
AIRPORTS="CGK SUB DPS KNO UPG JOG BPN PKU PLM BTH PNK BDJ MDC AMQ DJJ SOC SRG BDO LOP KOE
PDG TKG JBB BKS BTJ TTE SOQ MKW BIK LBJ SIN KUL BKK HKG NRT HND ICN PVG PEK SYD MEL PER MNL SGN
HAN DXB DOH AMS LHR CDG"
AIRPORTS="$(echo $AIRPORTS)"  # one line
AIRPORT_COUNT="$(wc -w <<<"$AIRPORTS")"
ROUTES_PER_AIRPORT=6
ROUTE_STEP=8  # offsets 1, 9, 17, 25, 33, 41: never the airport itself
FIRST_DAY="$(date -u -d 2027-01-01 +%s)"
DAYS=365
export AIRPORTS ROUTES_PER_AIRPORT ROUTE_STEP FIRST_DAY DAYS

# The statements as the service sends them (the statement log of this run
# must show each; see capture_statements).
SEARCH_CONDITION='"flights"."from" = $1 AND "flights"."to" = $2 AND rfc3339_seconds("flights"."departure") >= rfc3339_seconds($3) AND rfc3339_seconds("flights"."departure") < rfc3339_seconds($4)'
SEARCH_SQL="SELECT * FROM \"flights\" WHERE $SEARCH_CONDITION AND \"flights\".\"deleted_at\" IS NULL ORDER BY \"flights\".\"id\" LIMIT 1001"
SEARCH_PAGE_SQL="SELECT * FROM \"flights\" WHERE $SEARCH_CONDITION AND \"flights\".\"id\" > \$5 AND \"flights\".\"deleted_at\" IS NULL ORDER BY \"flights\".\"id\" LIMIT \$6"
PASSENGERS_SQL='SELECT * FROM "passengers" WHERE "booking_id" = $1 AND "passengers"."deleted_at" IS NULL ORDER BY "passengers"."id" LIMIT 1001'
TRANSACTIONS_SQL='SELECT * FROM "transactions" WHERE "booking_id" = $1 AND "transactions"."deleted_at" IS NULL ORDER BY "transactions"."id" LIMIT 1001'

# The route, day and booking the plans are shown for.
PLAN_FROM=CGK
PLAN_TO=SUB
PLAN_DAY=2027-03-15
PLAN_BOOKING=123457

sql_list() { sed "s/[^ ][^ ]*/'&'/g; s/ /,/g" <<<"$1"; }

seed_search() {
  echo "== seeding $SEARCH_FLIGHTS flights, $SEARCH_BOOKINGS bookings, $((4 * SEARCH_BOOKINGS)) passengers"
  local start end index_def
  start="$(date +%s)"
  # The service's index is built once after the rows, in parallel, rather than
  # row by row; its definition is the one the service's migration created.
  index_def="$(db_sql "$SEARCH_DB" "SELECT indexdef FROM pg_indexes
    WHERE indexname = 'idx_flights_route_departure'")"
  [ -n "$index_def" ] || { echo "the service created no idx_flights_route_departure" >&2; exit 1; }
  db_sql "$SEARCH_DB" "DROP INDEX idx_flights_route_departure"
  db_sql "$SEARCH_DB" "SELECT setseed(0.2027);
    TRUNCATE flights, bookings, passengers, transactions RESTART IDENTITY;
    INSERT INTO flights (created_at, updated_at, deleted_at, airline, \"from\", \"to\", departure,
                         arrival, price, seats_available)
    SELECT now(), now(), CASE WHEN s.g % 100 = 50 THEN now() END,
           (ARRAY['Garuda Indonesia','Lion Air','Citilink','Batik Air','AirAsia','Singapore Airlines',
                  'Qatar Airways','KLM'])[1 + s.g % 8],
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
          FROM generate_series(1, $SEARCH_FLIGHTS) AS g) s,
         LATERAL (SELECT CASE WHEN s.kind < 60 THEN 0 WHEN s.kind < 80 THEN 420
                              WHEN s.kind < 90 THEN 480 WHEN s.kind < 95 THEN 540 ELSE -300 END AS minutes,
                         CASE WHEN s.kind < 60 THEN 'Z' WHEN s.kind < 80 THEN '+07:00'
                              WHEN s.kind < 90 THEN '+08:00' WHEN s.kind < 95 THEN '+09:00'
                              ELSE '-05:00' END AS suffix) z;
    INSERT INTO bookings (created_at, updated_at, user_id, flight_id, status)
    SELECT now(), now(), 1 + g % 5000, 1 + (g * 7919) % $SEARCH_FLIGHTS, 'confirmed'
    FROM generate_series(1, $SEARCH_BOOKINGS) AS g;
    INSERT INTO passengers (created_at, updated_at, booking_id, name, age, gender)
    SELECT now(), now(), 1 + (g - 1) / 4, 'Passenger ' || g, 1 + g % 90,
           (ARRAY['male','female'])[1 + g % 2]
    FROM generate_series(1, 4 * $SEARCH_BOOKINGS) AS g;
    INSERT INTO transactions (created_at, updated_at, booking_id, amount, status, payment_mode)
    SELECT now(), now(), g, 450000 + (g % 50) * 12500.5, 'paid', 'card'
    FROM generate_series(1, $SEARCH_BOOKINGS) AS g;"
  db_sql "$SEARCH_DB" "SET max_parallel_maintenance_workers = 4; SET maintenance_work_mem = '256MB';
    $index_def"
  db_sql "$SEARCH_DB" "ANALYZE flights; ANALYZE bookings; ANALYZE passengers; ANALYZE transactions"
  end="$(date +%s)"
  SEED_SECONDS=$((end - start))
  ROUTE_DAYS="$(db_sql "$SEARCH_DB" "SELECT round(avg(n), 1) || ' ' || max(n) FROM (
    SELECT count(*) AS n FROM flights WHERE deleted_at IS NULL AND departure ~ '^[0-9]{4}-'
    GROUP BY \"from\", \"to\", substr(departure, 1, 10)) d")"
  db_sql "$SEARCH_DB" "SELECT 'departures: ' || count(*) FILTER (WHERE departure LIKE '%Z') || ' Z, '
    || count(*) FILTER (WHERE departure ~ '[+-][0-9]{2}:[0-9]{2}\$') || ' offset, '
    || count(*) FILTER (WHERE departure !~ '^[0-9]{4}-') || ' free text; '
    || count(*) FILTER (WHERE deleted_at IS NOT NULL) || ' deleted; '
    || pg_size_pretty(pg_relation_size('flights')) || ' table, '
    || pg_size_pretty(pg_relation_size('idx_flights_route_departure')) || ' route index'
    FROM flights" | tee "$RESULTS/seed.txt"
  echo "flights a route and local day: mean ${ROUTE_DAYS% *}, most ${ROUTE_DAYS#* }; seeded in ${SEED_SECONDS} s" |
    tee -a "$RESULTS/seed.txt"
}

# The statement log and auto_explain for new sessions of the search database.
log_statements() {
  if [ "$1" = on ]; then
    pg_sql "$WORK/pg" "$PG_PORT" "ALTER DATABASE $SEARCH_DB SET log_min_duration_statement = 0"
    pg_sql "$WORK/pg" "$PG_PORT" "ALTER DATABASE $SEARCH_DB SET session_preload_libraries = 'auto_explain'"
    pg_sql "$WORK/pg" "$PG_PORT" "ALTER DATABASE $SEARCH_DB SET auto_explain.log_min_duration = 0"
  else
    pg_sql "$WORK/pg" "$PG_PORT" "ALTER DATABASE $SEARCH_DB RESET ALL"
  fi
}

# What the service sends: one of each request, then a second of searches on one
# connection (so on one database session, past the five custom plans), every
# statement and its plan logged. The log is then read for the statements'
# texts and, for each plan of a search or a lookup by booking, whether it is
# generic (its conditions hold $n) and which scans it uses.
capture_statements() {
  echo "== the service's statements and plans (statement log, auto_explain)"
  local log="$WORK/pg/server.log" from_line url="http://127.0.0.1:$SERVICE_PORT"
  local window="departure_from=${PLAN_DAY}T00:00:00Z&departure_to=$(date -u -d "$PLAN_DAY + 1 day" +%F)T00:00:00Z"
  log_statements on
  from_line=$(($(wc -l <"$log") + 1))
  start_server "$SEARCH_DB" "$CLIENTS"
  curl -sf -o "$RESULTS/search_answer.json" "$url/flights/?from=$PLAN_FROM&to=$PLAN_TO&$window"
  curl -sf -o /dev/null -D "$RESULTS/search_page_headers.txt" \
    "$url/flights/?from=$PLAN_FROM&to=$PLAN_TO&$window&limit=2"
  curl -sf -o "$RESULTS/passengers_answer.json" "$url/passengers/?booking_id=$PLAN_BOOKING"
  curl -sf -o /dev/null "$url/transactions/?booking_id=$PLAN_BOOKING"
  wrk -t1 -c1 -d1s -s "$BENCH/search.lua" "$url/" >"$RESULTS/probe_search.txt"
  SEARCH_LIMIT=20 wrk -t1 -c1 -d1s -s "$BENCH/search.lua" "$url/" >"$RESULTS/probe_search_page.txt"
  stop_server
  log_statements off
  tail -n +"$from_line" "$log" >"$RESULTS/statement_log.txt"

  PLAN_ANSWER_FLIGHTS="$(records "$RESULTS/search_answer.json")"
  PLAN_ANSWER_PASSENGERS="$(records "$RESULTS/passengers_answer.json")"
  echo "$PLAN_FROM -> $PLAN_TO on $PLAN_DAY: $PLAN_ANSWER_FLIGHTS flights;" \
    "booking $PLAN_BOOKING: $PLAN_ANSWER_PASSENGERS passengers;" \
    "a page of 2: $(grep -i '^link:' "$RESULTS/search_page_headers.txt" | tr -d '\r' || echo 'no Link')"
  # Statements sent: "execute <name>: <text>" lines, one of each text.
  sed -n 's/.* execute [^:]*: //p' "$RESULTS/statement_log.txt" | sort | uniq -c | sort -rn \
    >"$RESULTS/statements_sent.txt"
  local name text
  for name in SEARCH_SQL SEARCH_PAGE_SQL PASSENGERS_SQL TRANSACTIONS_SQL; do
    text="${!name}"
    if awk -v t="$text" '{ sub(/^ *[0-9]+ /, "") } $0 == t { found = 1 } END { exit !found }' \
      "$RESULTS/statements_sent.txt"; then
      echo "sent as written here: $name"
    else
      echo "NOT SENT as written here: $name (see $RESULTS/statements_sent.txt)"
    fi
  done | tee "$RESULTS/statements_check.txt"
  # One line per plan logged: its statement, generic or custom, its scans.
  awk '
    function flush() {
      if (query != "" && query != "other") {
        kind = (plan ~ /\$[0-9]/) ? "generic" : "custom"
        count[query " | " kind " | " scans]++
      }
      query = ""; plan = ""; scans = ""
    }
    /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] / { flush(); inplan = ($0 ~ /plan:$/); next }
    inplan && /Query Text:/ {
      query = ($0 ~ /"passengers"/) ? "passengers by booking" : ($0 ~ /"transactions"/) ? "transactions by booking" : \
              ($0 ~ /rfc3339/ && $0 ~ /"id" > /) ? "search, page" : ($0 ~ /rfc3339/) ? "search, whole" : "other"
      next
    }
    inplan {
      plan = plan "\n" $0
      if (match($0, /(Seq Scan on|Index Only Scan using|Index Scan using|Bitmap Index Scan on) [^ ]+/)) {
        scans = scans (scans == "" ? "" : " + ") substr($0, RSTART, RLENGTH)
      }
    }
    END { flush(); for (k in count) printf "%6d  %s\n", count[k], k }
  ' "$RESULTS/statement_log.txt" | sort -k2 >"$RESULTS/service_plans.txt"
  echo "plans the service's statements ran on (count | statement | plan | scans):"
  sed 's/^/  /' "$RESULTS/service_plans.txt"
}

# explain_prepared LABEL SQL TYPES ARGS_1 ... ARGS_8: PREPARE, EXPLAIN of the
# first execution, seven more, EXPLAIN of the ninth, the plan cache's
# counts, and EXPLAIN under a forced generic plan (with ARGS_8).
explain_prepared() {
  local label="$1" sql="$2" types="$3" first="$4"
  shift 4
  local last="${!#}" args
  {
    echo "PREPARE q($types) AS $sql;"
    echo "\\echo '--- $label: first execution'"
    echo "EXPLAIN (ANALYZE, BUFFERS) EXECUTE q($first);"
    echo "\\o /dev/null"
    for args in "$@"; do echo "EXECUTE q($args);"; done
    echo "\\o"
    echo "\\echo '--- $label: execution $(($# + 2))'"
    echo "EXPLAIN (ANALYZE, BUFFERS) EXECUTE q($last);"
    echo "SELECT generic_plans, custom_plans FROM pg_prepared_statements WHERE name = 'q';"
    echo "SET plan_cache_mode = force_generic_plan;"
    echo "\\echo '--- $label: forced generic plan'"
    echo "EXPLAIN (ANALYZE, BUFFERS) EXECUTE q($last);"
  } >"$WORK/explain.sql"
  db_psql "$SEARCH_DB" -f "$WORK/explain.sql" >"$RESULTS/explain_$label.txt" 2>&1
  cat "$RESULTS/explain_$label.txt"
}

day_args() { # DAY_OFFSET [extra args]: the plan's route over PLAN_DAY + DAY_OFFSET days
  local day
  day="$(date -u -d "$PLAN_DAY + $1 day" +%F)"
  echo "'$PLAN_FROM', '$PLAN_TO', '${day}T00:00:00Z', '$(date -u -d "$day + 1 day" +%F)T00:00:00Z'${2:+, $2}"
}

explain_all() {
  echo "== EXPLAIN (ANALYZE, BUFFERS), prepared as the service prepares them"
  local i whole=() page=() passengers=() year=()
  local year_window="'$PLAN_FROM', '$PLAN_TO', '$(date -u -d "@$FIRST_DAY" +%FT%TZ)', '$(date -u -d "@$((FIRST_DAY + DAYS * 86400))" +%FT%TZ)'"
  for i in 1 2 3 4 5 6 7; do
    whole+=("$(day_args "$i")")
    page+=("$(day_args "$i" "0, 21")")
    passengers+=("$((PLAN_BOOKING + 1000 * i))")
    year+=("$year_window, $((100000 * i)), 21")
  done
  explain_prepared search_whole "$SEARCH_SQL" "text, text, text, text" "$(day_args 0)" "${whole[@]}"
  explain_prepared search_page "$SEARCH_PAGE_SQL" "text, text, text, text, bigint, bigint" \
    "$(day_args 0 "0, 21")" "${page[@]}"
  # A page of 20 over the route's whole year: the window's rows, not the page's, are read.
  explain_prepared search_page_year "$SEARCH_PAGE_SQL" "text, text, text, text, bigint, bigint" \
    "$year_window, 0, 21" "${year[@]}"
  explain_prepared passengers_by_booking "$PASSENGERS_SQL" bigint "$PLAN_BOOKING" "${passengers[@]}"
  explain_prepared transactions_by_booking "$TRANSACTIONS_SQL" bigint "$PLAN_BOOKING" "${passengers[@]}"
}

# search_round ROUND: the whole answer and the page, in ROUND's order.
measure_search() {
  local url="http://127.0.0.1:$SERVICE_PORT/" mode
  echo "== GET /flights/ by route and day, $SEARCH_CONNECTIONS connections:" \
    "prepared (whole, page), unprepared (whole, page), prepared (page, whole)"
  for mode in prepared unprepared prepared2; do
    if [ "$mode" = unprepared ]; then
      SERVER_ENV="DB_PREPARED_STATEMENTS=off" start_server "$SEARCH_DB" "$CLIENTS"
    else
      start_server "$SEARCH_DB" "$CLIENTS"
    fi
    if [ "$mode" = prepared2 ]; then
      SEARCH_LIMIT=20 CONNECTIONS="$SEARCH_CONNECTIONS" wrk_run "search_page_$mode" "$url" -s "$BENCH/search.lua"
      CONNECTIONS="$SEARCH_CONNECTIONS" wrk_run "search_whole_$mode" "$url" -s "$BENCH/search.lua"
    else
      CONNECTIONS="$SEARCH_CONNECTIONS" wrk_run "search_whole_$mode" "$url" -s "$BENCH/search.lua"
      SEARCH_LIMIT=20 CONNECTIONS="$SEARCH_CONNECTIONS" wrk_run "search_page_$mode" "$url" -s "$BENCH/search.lua"
    fi
    stop_server
  done
}

print_search_summary() {
  local what mode name p99
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, commit" \
      "$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'), ${SECONDS_EACH}s per figure" \
      "after ${WARMUP_SECONDS}s; wrk -t2 -c$SEARCH_CONNECTIONS; pool $CLIENTS)"
    echo "$SEARCH_FLIGHTS flights; a route and day holds ${ROUTE_DAYS% *} on average (most ${ROUTE_DAYS#* })"
    printf '%-36s %-11s %10s %9s %9s  %s\n' measurement statements req/s p50_ms p99_ms \
      "p99 < ${P99_TARGET_MS} ms"
    for what in whole page; do
      for mode in prepared prepared2 unprepared; do
        name="search_${what}_$mode"
        p99="$(wrk_p99 "$name")"
        printf '%-36s %-11s %10s %9s %9s  %s\n' \
          "search, route + day$([ "$what" = page ] && echo ', &limit=20')" \
          "$([ "$mode" = unprepared ] && echo unprepared || echo "prepared $([ "$mode" = prepared ] && echo 1 || echo 2)")" \
          "$(wrk_rps "$name")" "$(wrk_p50 "$name")" "$p99" "$(meets "$p99" "<" "$P99_TARGET_MS")"
      done
    done
    echo
    echo "plans the service's statements ran on (count | statement | plan | scans):"
    sed 's/^/  /' "$RESULTS/service_plans.txt"
    echo
    echo "plans in psql, prepared (first execution / ninth / forced generic):"
    local label
    for label in search_whole search_page search_page_year passengers_by_booking transactions_by_booking; do
      printf '  %-24s ' "$label"
      awk '/Scan/ && !/Bitmap Heap/ { sub(/^[ ->]*/, ""); sub(/  \(cost.*/, ""); s = s (s ? ", " : "") $0 }
           /^--- .*: / { if (s) printf "%s; ", s; s = "" }
           /Execution Time/ { s = s " (" $3 " ms)" }
           END { print s }' "$RESULTS/explain_$label.txt" | sed 's/; $//'
      awk '/generic_plans/ { getline; getline; printf "  %-24s plan cache after 9 executions: generic %s, custom %s\n", "", $1, $3 }' \
        "$RESULTS/explain_$label.txt"
    done
    echo "(1-minute load average: $LOAD_START at the start, $(cut -d' ' -f1 /proc/loadavg) at the end)"
  } | tee "$RESULTS/summary.txt"
}

search_main() {
  begin_lists_bench
  pg_sql "$WORK/pg" "$PG_PORT" "CREATE DATABASE \"$SEARCH_DB\" OWNER \"$DB_USER\""
  start_server "$SEARCH_DB" "$CLIENTS"  # its start-up creates the tables, the function, the index
  stop_server
  seed_search
  capture_statements
  explain_all
  measure_search
  print_search_summary
}

search_main "$@"
