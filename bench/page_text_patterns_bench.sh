#!/usr/bin/env bash
# Reverse translation of 2 KiB texts that match nothing: the page's linear matcher
# against the anchored lazy expressions on the same tables, in one run; prints times
# and ratios. Not part of the test suite.
set -euo pipefail
ui_dir="$(cd "$(dirname "$0")/../ui" && pwd)"
cd "$ui_dir"
PEXOLAN_PAGE_BENCH=1 NO_COLOR=1 exec npx --no-install vitest run --reporter=verbose --silent=false
