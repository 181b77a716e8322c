#!/usr/bin/env bash
# Installs what is missing, builds, starts the project's PostgreSQL cluster
# when .env points at it (or there is no .env yet) and runs the service on :8080.
# `scripts/run.sh stop` stops that cluster, which outlives the service and keeps its port.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

LOCAL_PG_DIR="${LOCAL_PG_DIR:-$ROOT/.data/postgres}"
LOCAL_PG_PORT=55432

if [ "${1:-}" = stop ]; then
  pg_stop "$LOCAL_PG_DIR"
  echo "The PostgreSQL cluster in $LOCAL_PG_DIR is stopped."
  exit 0
fi

install_packages "${PACKAGES[@]}"
# Redoc, for the reference page at /docs that the build makes.
install_npm_tools redoc
BUILD_TARGETS=flight_booking build Release

cd "$ROOT"
if [ ! -f .env ]; then
  password="$(random_secret)"
  pg_start "$LOCAL_PG_DIR" "$LOCAL_PG_PORT"
  pg_ensure_login "$LOCAL_PG_DIR" "$LOCAL_PG_PORT" flights "$password" flights
  umask 077
  cat > .env <<ENV
# Written by scripts/run.sh for the project's own PostgreSQL cluster in .data/postgres.
DB_HOST=127.0.0.1
DB_PORT=$LOCAL_PG_PORT
DB_USER=flights
DB_PASSWORD=$password
DB_NAME=flights
JWT_SECRET=$(random_secret)
# Limits on sign-up and login (README.md, "Settings"): off unless set.
AUTH_RATE_PER_MINUTE=10
AUTH_RATE_BURST=10
LOGIN_FAILURES_PER_EMAIL=20
# Set to the addresses of the proxies in front, if any (their X-Forwarded-For names the client).
TRUSTED_PROXIES=
# Who may change the catalogue and read passengers and payments (README.md, "Operators and
# private records"); both off, as every route answers by default.
# With addresses listed, only those accounts may create, change and delete flights.
#ADMIN_EMAILS=ops@example.com
# On, passengers and payments need a token and show only the caller's own (operators' all).
#PRIVATE_RECORDS=on
# Where booking events are POSTed (README.md, "Events and webhooks"): comma-separated http://
# or https:// URLs; none, as here, delivers nothing (the event log is written all the same).
WEBHOOK_URLS=
# Signs each delivery; receivers verify with it. Several, space-separated, to rotate.
WEBHOOK_SECRET=whsec_$(openssl rand -base64 32)
ENV
  echo "Wrote .env with a fresh JWT_SECRET, WEBHOOK_SECRET and database password."
elif grep -qx "DB_PORT=$LOCAL_PG_PORT" .env; then
  pg_start "$LOCAL_PG_DIR" "$LOCAL_PG_PORT"
fi

exec "$BUILD_DIR/flight_booking"
