#!/usr/bin/env bash
# render_page.sh PAGE SUMMARIES SCREENSHOT: runs render_page.mjs inside a network namespace of
# its own (unshare -n as root, with a user namespace otherwise), so that nothing the page could
# ask for elsewhere is reachable. Uses the playwright-core that scripts/test.sh installs into
# tools/browser and the machine's Chromium (Debian's chromium package; CHROMIUM to choose another).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tool_dir="$(cd "$here/../../tools/browser" && pwd)"
if [ ! -d "$tool_dir/node_modules/playwright-core" ]; then
  echo "playwright-core is not installed: run 'npm ci --prefix $tool_dir' (scripts/test.sh does)" >&2
  exit 1
fi
if [ -z "${CHROMIUM:-}" ] && ! command -v chromium >/dev/null 2>&1; then
  echo "chromium is not installed: it comes with Debian's chromium package (scripts/test.sh installs it)" >&2
  exit 1
fi
isolate=(unshare -n)
[ "$(id -u)" -eq 0 ] || isolate=(unshare -rn)
exec "${isolate[@]}" node "$here/render_page.mjs" "$tool_dir" "$1" "$2" "$3"
