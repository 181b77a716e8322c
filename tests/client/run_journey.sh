#!/usr/bin/env bash
# run_journey.sh BASE_URL: generates TypeScript types from BASE_URL/openapi.json with
# openapi-typescript, type-checks tests/client/journey.ts against them with tsc (strict) and
# runs it against BASE_URL with node. The tools are those scripts/test.sh installs into
# tools/client (pinned by its package-lock.json); fails, saying so, when they are missing.
set -euo pipefail

base="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tool_dir="$(cd "$here/../../tools/client" && pwd)"
if ! command -v node >/dev/null 2>&1; then
  echo "node is not installed: the client journey needs Node.js 20 or later" >&2
  exit 1
fi
if [ ! -x "$tool_dir/node_modules/.bin/openapi-typescript" ]; then
  echo "openapi-typescript is not installed: run 'npm ci --prefix $tool_dir' (scripts/test.sh does)" >&2
  exit 1
fi
work="$(mktemp -d /tmp/client-journey.XXXXXX)"
trap 'rm -rf "$work"' EXIT
cp "$here/journey.ts" "$here/tsconfig.json" "$work/"
printf '{"type":"module"}\n' >"$work/package.json"
ln -s "$tool_dir/node_modules" "$work/node_modules"

"$tool_dir/node_modules/.bin/openapi-typescript" "$base/openapi.json" -o "$work/api.d.ts" --silent
"$tool_dir/node_modules/.bin/tsc" -p "$work/tsconfig.json"
node "$work/out/journey.js" "$base"
