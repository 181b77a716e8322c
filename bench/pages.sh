#!/usr/bin/env bash
# A page of a listing beside the whole of a short one, in one run:
#   - GET /flights/?limit=100&after=K over BENCH_PAGE_FLIGHTS flights (10,000),
#     K at random so that every page is full (pages.lua), and GET /flights/ over
#     a table of exactly 100 flights: the same rows and bytes a request, one
#     answer with a Link header and Content-Length, the other the whole table;
#     order page, whole, whole, page, 64 connections;
#   - pgbench running the page's statement (pgbench_page.sql, a random key) and
#     the whole list's (pgbench_list.sql) at BENCH_PGBENCH_CLIENTS clients, the
#     best of them.
#
# Run it in a network namespace of its own (it listens on port 8080):
#   unshare -n bash -c 'ip link set lo up && BUILD_DIR=build bench/pages.sh'
# Knobs as for bench/run.sh (BUILD_DIR, BENCH_SECONDS, BENCH_CONNECTIONS,
# BENCH_CLIENTS, BENCH_PG_PORT, BENCH_JOBS), FLIGHT_BOOKING_BIN (nothing is
# built when set), BENCH_PAGE_FLIGHTS (10000), BENCH_PGBENCH_CLIENTS
# ("1 2 4 8 16").
source "$(dirname "${BASH_SOURCE[0]}")/lib/lists_common.sh"

PAGES_DB=flights_pages
PAGE_FLIGHTS="${BENCH_PAGE_FLIGHTS:-10000}"
PAGE_LIMIT=100
PGBENCH_CLIENTS="${BENCH_PGBENCH_CLIENTS:-1 2 4 8 16}"
export PAGE_FLIGHTS PAGE_LIMIT

seed_pages() {
  pg_sql "$WORK/pg" "$PG_PORT" "CREATE DATABASE \"$PAGES_DB\" OWNER \"$DB_USER\""
  local db
  for db in "$PAGES_DB" "$LIST_DB"; do
    start_server "$db" "$CLIENTS"  # its start-up creates the tables
    stop_server
  done
  seed_flights "$PAGES_DB" "$PAGE_FLIGHTS"
  seed_flights "$LIST_DB" "$PAGE_LIMIT"
}

# One answer of each, checked: a full page with its next link, the whole table.
check_answers() {
  local url="http://127.0.0.1:$SERVICE_PORT/flights/"
  start_server "$PAGES_DB" "$CLIENTS"
  curl -sf -D "$RESULTS/page_headers.txt" -o "$RESULTS/page.json" "$url?limit=$PAGE_LIMIT&after=4321"
  stop_server
  start_server "$LIST_DB" "$CLIENTS"
  curl -sf -D "$RESULTS/whole_headers.txt" -o "$RESULTS/whole.json" "$url"
  stop_server
  PAGE_RECORDS="$(records "$RESULTS/page.json")" PAGE_BYTES="$(wc -c <"$RESULTS/page.json")"
  WHOLE_RECORDS="$(records "$RESULTS/whole.json")" WHOLE_BYTES="$(wc -c <"$RESULTS/whole.json")"
  PAGE_LINK="$(grep -i '^link:' "$RESULTS/page_headers.txt" | tr -d '\r' || true)"
  echo "page after 4321: $PAGE_RECORDS flights, $PAGE_BYTES bytes, ${PAGE_LINK:-no Link header};" \
    "whole list: $WHOLE_RECORDS flights, $WHOLE_BYTES bytes"
  if [ "$PAGE_RECORDS" != "$PAGE_LIMIT" ] || [ "$WHOLE_RECORDS" != "$PAGE_LIMIT" ] || [ -z "$PAGE_LINK" ]; then
    echo "the answers are not what is measured here" >&2
    exit 1
  fi
}

measure_pages() {
  echo "== GET /flights/?limit=$PAGE_LIMIT&after=K ($PAGE_FLIGHTS flights) and GET /flights/" \
    "($PAGE_LIMIT flights), order page whole whole page, $CONNECTIONS connections"
  local url="http://127.0.0.1:$SERVICE_PORT/" slot
  for slot in page_r1 whole_r1 whole_r2 page_r2; do
    case "$slot" in
      page_*)
        start_server "$PAGES_DB" "$CLIENTS"
        wrk_run "$slot" "$url" -s "$BENCH/lua/pages.lua"
        ;;
      whole_*)
        start_server "$LIST_DB" "$CLIENTS"
        wrk_run "$slot" "${url}flights/"
        ;;
    esac
    stop_server
  done
  echo "== pgbench, the page's statement and the whole list's, at $PGBENCH_CLIENTS clients"
  pgbench_best pgbench_page "$PAGES_DB" "$BENCH/sql/pgbench_page.sql" "$PGBENCH_CLIENTS" \
    -D max_after="$((PAGE_FLIGHTS - PAGE_LIMIT))"
  PAGE_TPS="$BEST_TPS" PAGE_TPS_CLIENTS="$BEST_CLIENTS"
  pgbench_best pgbench_whole "$LIST_DB" "$BENCH/sql/pgbench_list.sql" "$PGBENCH_CLIENTS"
  WHOLE_TPS="$BEST_TPS" WHOLE_TPS_CLIENTS="$BEST_CLIENTS"
}

mean_rps() { echo $((($(wrk_rps "$1") + $(wrk_rps "$2")) / 2)); }

print_pages_summary() {
  local pr wr
  pr="$(mean_rps page_r1 page_r2)" wr="$(mean_rps whole_r1 whole_r2)"
  {
    echo
    echo "Summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, commit" \
      "$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'), ${SECONDS_EACH}s per figure" \
      "after ${WARMUP_SECONDS}s; wrk -t$WRK_THREADS -c$CONNECTIONS; pool $CLIENTS)"
    printf '%-40s %7s %15s %13s %15s | %-26s %6s | %5s\n' measurement req/s rounds p50_ms p99_ms \
      reference tps ratio
    printf '%-40s %7s %15s %13s %15s | %-26s %6s | %5s\n' \
      "GET /flights/?limit=100&after=K, ${PAGE_FLIGHTS}" "$pr" \
      "$(wrk_rps page_r1) / $(wrk_rps page_r2)" "$(wrk_p50 page_r1) / $(wrk_p50 page_r2)" \
      "$(wrk_p99 page_r1) / $(wrk_p99 page_r2)" "pgbench page, $PAGE_TPS_CLIENTS clients" "$PAGE_TPS" \
      "$(ratio "$pr" "$PAGE_TPS")"
    printf '%-40s %7s %15s %13s %15s | %-26s %6s | %5s\n' \
      "GET /flights/, 100 flights" "$wr" \
      "$(wrk_rps whole_r1) / $(wrk_rps whole_r2)" "$(wrk_p50 whole_r1) / $(wrk_p50 whole_r2)" \
      "$(wrk_p99 whole_r1) / $(wrk_p99 whole_r2)" \
      "pgbench list, $WHOLE_TPS_CLIENTS clients" "$WHOLE_TPS" "$(ratio "$wr" "$WHOLE_TPS")"
    echo "page / whole list: $(ratio "$pr" "$wr") (the same 100 flights a request:" \
      "$PAGE_BYTES and $WHOLE_BYTES bytes)"
    echo "(1-minute load average: $LOAD_START at the start, $(cut -d' ' -f1 /proc/loadavg) at the end)"
  } | tee "$RESULTS/summary.txt"
}

pages_main() {
  begin_lists_bench
  seed_pages
  check_answers
  measure_pages
  print_pages_summary
}

pages_main "$@"
