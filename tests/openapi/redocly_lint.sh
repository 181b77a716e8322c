#!/usr/bin/env bash
# redocly_lint.sh CONFIG DOCUMENT: lints DOCUMENT with Redocly under CONFIG,
# using the @redocly/cli that scripts/test.sh installs into tools/redocly
# (pinned by its package-lock.json). Fails, saying so, when it is not there.
set -euo pipefail

config="$1"
document="$2"
tool_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tools/redocly" && pwd)"
redocly="$tool_dir/node_modules/.bin/redocly"

if ! command -v node >/dev/null 2>&1; then
  echo "node is not installed: redocly needs Node.js 20.19 or later" >&2
  exit 1
fi
if [ ! -x "$redocly" ]; then
  echo "redocly is not installed: run 'npm ci --prefix $tool_dir' (scripts/test.sh does)" >&2
  exit 1
fi

REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true \
  exec "$redocly" lint --lint-config=error --config "$config" "$document"
