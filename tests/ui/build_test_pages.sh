#!/usr/bin/env bash
# Builds the page's test-only entry pages (vite.test.config.ts) into a folder, once
# for all the browser tests that serve them.
#   build_test_pages.sh UI_DIR TEST_PAGES_DIR
set -euo pipefail
if [ ! -d "$1/node_modules" ]; then
  echo "ui/node_modules is missing: run scripts/setup first" >&2
  exit 1
fi
cd "$1"
NO_COLOR=1 FORCE_COLOR=0 exec npx --no-install vite build --config vite.test.config.ts --outDir "$2"
