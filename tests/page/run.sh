#!/bin/sh
# Runs the page's browser tests (node's own test runner, playwright-core driving Debian's
# chromium) against the given programs. Exits 77 (skipped) only when chromium, node or the
# node modules that scripts/setup installs are absent.
# Usage: run.sh TREVANE KOVIRA_FAKE PAGE_PHOTOS ARTEFACT_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ "$#" -eq 4 ] || { echo "usage: run.sh TREVANE KOVIRA_FAKE PAGE_PHOTOS ARTEFACT_DIR" >&2; exit 2; }
if [ ! -x /usr/bin/chromium ]; then
  echo "page tests: /usr/bin/chromium not found, skipped (run scripts/setup)"; exit 77
fi
if ! command -v node >/dev/null 2>&1 || [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
  echo "page tests: node or tests/page/node_modules missing, skipped (run scripts/setup)"; exit 77
fi
mkdir -p "$4"
TREVANE_BIN=$1 KOVIRA_FAKE_BIN=$2 PAGE_PHOTOS_BIN=$3 PAGE_ARTEFACTS=$4 \
  exec node --test --test-concurrency=1 --test-timeout=240000 "$here"/*.test.mjs
