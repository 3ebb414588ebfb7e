#!/usr/bin/env bash
# Runs one Node test file of ui/test (or every one of a folder) against the page
# server, over the test-only entry pages already built into TEST_PAGES_DIR (by
# build_test_pages.sh). Screenshots and other artefacts go to ARTEFACTS_DIR (beside
# the test pages when not given).
#   run_browser_tests.sh UI_DIR PAGE_SERVER TEST_PAGES_DIR TEST_PATH [ARTEFACTS_DIR]
set -euo pipefail
ui_dir="$1"
export PEXOLAN_PAGE_SERVER="$2"
export PEXOLAN_TEST_PAGES="$3"
export PEXOLAN_TEST_ARTEFACTS="${5:-$3/../artefacts}"
if [ ! -d "$ui_dir/node_modules" ]; then
  echo "ui/node_modules is missing: run scripts/setup first" >&2
  exit 1
fi
if [ -z "$(ls -A "$PEXOLAN_TEST_PAGES" 2>/dev/null)" ]; then
  echo "the test pages are missing in $PEXOLAN_TEST_PAGES: run build_test_pages.sh first" >&2
  exit 1
fi
cd "$ui_dir"
export NO_COLOR=1 FORCE_COLOR=0
exec node --test --test-concurrency=1 ${PEXOLAN_TEST_NAME_PATTERN:+--test-name-pattern="$PEXOLAN_TEST_NAME_PATTERN"} "$4"
