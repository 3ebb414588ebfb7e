#!/usr/bin/env bash
# 1280×720 H.264 and JPEG through the host capture bridge in headless Chromium against
# the engine's bare decoders in the same page and run; prints frames per second,
# ratios and latencies. Not part of the test suite.
#   page_capture_bridge_bench.sh [BUILD_DIR]   (BUILD_DIR holds tests/ui/page_server)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
pages="$build/bench/capture-bridge-pages"
cd "$root/ui"
NO_COLOR=1 npx --no-install vite build --config vite.test.config.ts --outDir "$pages" >/dev/null
PEXOLAN_PAGE_SERVER="$build/tests/ui/page_server" PEXOLAN_TEST_PAGES="$pages" exec node test/bench/capture_bridge.bench.mjs
