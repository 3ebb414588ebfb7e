#!/usr/bin/env bash
# Builds the test-only entry pages and runs one page benchmark of ui/test/bench against
# the page server of a build folder.
#   run_page_bench.sh BENCH_SCRIPT PAGES_NAME [BUILD_DIR]   (BUILD_DIR holds tests/ui/page_server)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
script="$1"
build="$(cd "${3:-$root/build}" && pwd)"
pages="$build/bench/$2"
cd "$root/ui"
NO_COLOR=1 npx --no-install vite build --config vite.test.config.ts --outDir "$pages" >/dev/null
PEXOLAN_PAGE_SERVER="$build/tests/ui/page_server" PEXOLAN_TEST_PAGES="$pages" exec node "test/bench/$script"
