#!/usr/bin/env bash
# End-to-end test of the management pages in headless Chromium.
#
#   e2e/run.sh PATH/TO/relay-config
#
# Installs playwright-core from package-lock.json (the npm registry, or the
# npm cache, is the only network it needs; no browser is downloaded: the
# system's /usr/bin/chromium is driven, or $CHROMIUM) and runs the tests
# with node's test runner.
set -euo pipefail

if [[ $# -ne 1 || ! -x "$1" ]]; then
  echo "usage: $0 PATH/TO/relay-config" >&2
  exit 2
fi
binary="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if ! node -e "require('playwright-core/package.json')" 2>/dev/null ||
   ! cmp -s package-lock.json node_modules/.package-lock.json.installed; then
  npm ci --ignore-scripts --no-audit --no-fund --prefer-offline
  cp package-lock.json node_modules/.package-lock.json.installed
fi

RELAY_CONFIG="$binary" exec node --test management_pages.test.mjs
