#!/usr/bin/env bash
# Runs the page's browser tests: builds the test-only entry pages into the given
# folder, then runs the Node test files of a folder of ui/test (test/browser unless
# given) against the page server. Screenshots and other artefacts go to ARTEFACTS_DIR
# (beside the test pages when not given).
#   run_browser_tests.sh UI_DIR PAGE_SERVER TEST_PAGES_DIR [TEST_FOLDER [ARTEFACTS_DIR]]
set -euo pipefail
ui_dir="$1"
export PEXOLAN_PAGE_SERVER="$2"
export PEXOLAN_TEST_PAGES="$3"
export PEXOLAN_TEST_ARTEFACTS="${5:-$3/../artefacts}"
if [ ! -d "$ui_dir/node_modules" ]; then
  echo "ui/node_modules is missing: run scripts/setup first" >&2
  exit 1
fi
cd "$ui_dir"
export NO_COLOR=1 FORCE_COLOR=0
npx --no-install vite build --config vite.test.config.ts --outDir "$PEXOLAN_TEST_PAGES"
exec node --test --test-concurrency=1 ${PEXOLAN_TEST_NAME_PATTERN:+--test-name-pattern="$PEXOLAN_TEST_NAME_PATTERN"} "${4:-test/browser}/"
