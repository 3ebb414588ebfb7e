#!/usr/bin/env bash
# A burst of 20 toasts through the page's toast view in headless Chromium against
# the same elements made with plain DOM calls, in one run; prints times and the
# ratio. Not part of the test suite.
#   page_toast_burst_bench.sh [BUILD_DIR]   (BUILD_DIR holds tests/ui/page_server)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
pages="$build/bench/toast-burst-pages"
cd "$root/ui"
NO_COLOR=1 npx --no-install vite build --config vite.test.config.ts --outDir "$pages" >/dev/null
PEXOLAN_PAGE_SERVER="$build/tests/ui/page_server" PEXOLAN_TEST_PAGES="$pages" exec node test/bench/toast_burst.bench.mjs
