# Shared by scripts/run.sh, scripts/test.sh and bench/run.sh; sourced, not run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
PG_BIN="/usr/lib/postgresql/15/bin"

PACKAGES=(build-essential cmake ninja-build pkg-config libboost-dev libboost-system-dev
  libpq-dev rapidjson-dev libssl-dev libcrypt-dev libfmt-dev libgtest-dev libgmock-dev
  libbenchmark-dev lld postgresql-15 postgresql-client-15 openssl
  prometheus python3-jsonschema pgbouncer chromium)
# What scripts/lint.sh runs besides the build: clang-format 14 is the one whose layout the
# tree is in; clang-tidy 19, unlike Debian 12's default 14, parses std::source_location.
LINT_PACKAGES=(clang-format-14 clang-tidy-19)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# The npm tools of the tests, one folder each under tools/ with its package.json and
# package-lock.json: tools/redocly (@redocly/cli, the OpenAPI linter), tools/client
# (openapi-typescript, openapi-fetch and TypeScript, for the generated client's journey),
# tools/prism (@stoplight/prism-cli, the validating proxy of the API session test), tools/redoc
# (redoc, whose standalone bundle the build inlines into GET /docs) and tools/browser
# (playwright-core, which drives the machine's Chromium for the reference page's test).
# Each is installed as its lock pins it into its node_modules (ignored by git) when that is
# missing or differs from the lock. Needs Node.js 20.19 or later with npm, which Debian 12's
# own nodejs (18) is not; without npm only the tests that use them fail, saying why.
# install_npm_tools [NAME...]: the tools named (tools/NAME), every one when none is.
install_npm_tools() {
  if ! command -v npm >/dev/null 2>&1; then
    echo "npm not found: the tools under tools/ are not installed and the tests using them will fail" >&2
    return 0
  fi
  local dir dirs=("$@")
  [ "${#dirs[@]}" -gt 0 ] || dirs=("$ROOT"/tools/*/)
  for dir in "${dirs[@]}"; do
    dir="${dir%/}"
    [ "${dir#/}" != "$dir" ] || dir="$ROOT/tools/$dir"
    [ -f "$dir/package-lock.json" ] || continue
    # A tool that leaves its peers out (legacy-peer-deps in its .npmrc) is checked at the top,
    # where npm does not count the peers it was told not to install.
    local depth=--all
    grep -qs '^legacy-peer-deps=true' "$dir/.npmrc" && depth=--depth=0
    if ! npm ls --prefix "$dir" "$depth" >/dev/null 2>&1; then
      echo "Installing $(basename "$dir")'s npm packages into $dir"
      npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
    fi
  done
}

# configure TYPE [CMAKE_ARGS...]: the build files, compile_commands.json among them.
configure() {
  local type="${1:-Release}"
  shift || true
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
}

# build TYPE [CMAKE_ARGS...]: BUILD_TARGETS, when set, limits what is built.
build() {
  configure "$@"
  # shellcheck disable=SC2086 # a list of target names
  cmake --build "$BUILD_DIR" -j "$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
}

# PostgreSQL refuses to run as root: the cluster belongs to the postgres
# system user when we are root, to the caller otherwise.
pg_user() { if [ "$(id -u)" -eq 0 ]; then echo postgres; else id -un; fi; }
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

# pg_start DIR PORT: creates (once) and starts a cluster in DIR listening on
# 127.0.0.1:PORT with its socket inside DIR.
pg_start() {
  local dir="$1" port="$2"
  mkdir -p "$dir"
  chown "$(pg_user)" "$dir"
  chmod 700 "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_pg "$PG_BIN/initdb" -D "$dir/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
      -E UTF8 --locale=C.UTF-8 >/dev/null
  fi
  if ! as_pg "$PG_BIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_pg "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=200" start >/dev/null
  fi
}

# pg_start_standby PRIMARY_DIR PRIMARY_PORT DIR PORT: a hot standby of the cluster
# in PRIMARY_DIR, streaming from it, in DIR on 127.0.0.1:PORT (made once). Its
# replication slot keeps the WAL it has not received, however long it was away.
pg_start_standby() {
  local primary="$1" primary_port="$2" dir="$3" port="$4"
  mkdir -p "$dir"
  chown "$(pg_user)" "$dir"
  chmod 700 "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_pg "$PG_BIN/pg_basebackup" -h "$primary" -p "$primary_port" -U postgres -D "$dir/data" \
      -R -X stream -C -S standby >/dev/null
  fi
  if ! as_pg "$PG_BIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_pg "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=200 -c hot_standby_feedback=on" \
      start >/dev/null
  fi
}

pg_stop() {
  local dir="$1"
  [ -f "$dir/data/PG_VERSION" ] || return 0
  as_pg "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
}

# pg_sql DIR PORT SQL: runs SQL as the cluster's superuser over its socket.
pg_sql() {
  as_pg psql -h "$1" -p "$2" -U postgres -d postgres -v ON_ERROR_STOP=1 -qAtc "$3"
}

# pg_ensure_login DIR PORT USER PASSWORD DB: a login role owning its database.
pg_ensure_login() {
  local dir="$1" port="$2" user="$3" password="$4" db="$5"
  pg_sql "$dir" "$port" "DO \$\$BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$user') THEN
      CREATE ROLE \"$user\" LOGIN PASSWORD '$password';
    ELSE
      ALTER ROLE \"$user\" LOGIN PASSWORD '$password';
    END IF; END\$\$;"
  if [ -z "$(pg_sql "$dir" "$port" "SELECT 1 FROM pg_database WHERE datname = '$db'")" ]; then
    pg_sql "$dir" "$port" "CREATE DATABASE \"$db\" OWNER \"$user\""
  fi
}

random_secret() { openssl rand -hex 32; }

# pgbouncer_start DIR PORT PG_PORT USER PASSWORD [SOCKET_DIR]: a PgBouncer in transaction
# pooling mode on 127.0.0.1:PORT (and on a Unix socket in SOCKET_DIR when given) in front
# of every database of the cluster on 127.0.0.1:PG_PORT. It runs as the cluster's user and knows USER's password,
# from which it answers the cluster's SCRAM exchange itself. While the cluster
# is down PgBouncer holds queries for query_wait_timeout (120 s unless set), then
# drops the client: 2 s lets a client see the outage within its own deadline.
# After a failed connection to the cluster it refuses new clients and waits
# server_login_retry (15 s unless set) before trying again: 1 s shortens that.
pgbouncer_start() {
  local dir="$1" port="$2" pg_port="$3" user="$4" password="$5" socket_dir="${6:-}"
  mkdir -p "$dir"
  printf '"%s" "%s"\n' "$user" "$password" >"$dir/userlist.txt"
  cat >"$dir/pgbouncer.ini" <<EOF
[databases]
* = host=127.0.0.1 port=$pg_port

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir = $socket_dir
auth_type = scram-sha-256
auth_file = $dir/userlist.txt
pool_mode = transaction
default_pool_size = 40
max_client_conn = 1000
query_wait_timeout = 2
server_login_retry = 1
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
EOF
  chown -R "$(pg_user)" "$dir"
  chmod 700 "$dir"
  as_pg pgbouncer -d -q "$dir/pgbouncer.ini"
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "pgbouncer did not start listening on port $port" >&2
  cat "$dir/pgbouncer.log" >&2 || true
  return 1
}

pgbouncer_stop() {
  local pidfile="$1/pgbouncer.pid" pid
  [ -f "$pidfile" ] || return 0
  pid="$(cat "$pidfile")"
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
