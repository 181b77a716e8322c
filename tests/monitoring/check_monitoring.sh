#!/usr/bin/env bash
# check_monitoring.sh ROOT: the alerting rules parse and pass their unit tests on synthetic
# series (promtool, from Debian's prometheus package, which scripts/test.sh installs), and the
# Grafana dashboard's queries parse and, like the rules, select only series the service exposes.
set -euo pipefail

root="$1"
rules="$root/deploy/prometheus/alerts.yml"
dashboard="$root/deploy/grafana/flight-booking.json"
if ! command -v promtool >/dev/null 2>&1; then
  echo "promtool is not installed: it comes with Debian's prometheus package (scripts/test.sh installs it)" >&2
  exit 1
fi
work="$(mktemp -d /tmp/monitoring-check.XXXXXX)"
trap 'rm -rf "$work"' EXIT

promtool check rules "$rules"
(cd "$(dirname "$rules")" && promtool test rules alerts_test.yml)
/usr/bin/python3 "$root/tests/monitoring/series_used.py" "$root/src/metrics/exposition.cpp" \
  "$dashboard" "$rules" "$work/dashboard_rules.yml"
promtool check rules "$work/dashboard_rules.yml"
