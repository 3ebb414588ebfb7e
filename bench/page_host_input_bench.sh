#!/usr/bin/env bash
# Pointer moves from 4 controllers through the page's host input path in headless
# Chromium to the application's own `apply_remote_control_input` (dispatcher host),
# against bare invokes of the command in the same run; prints medians, p99s and the
# ratio. Not part of the test suite.
#   page_host_input_bench.sh [BUILD_DIR]   (BUILD_DIR holds tests/ui/page_server and dispatcher_host)
set -euo pipefail
build="$(cd "${1:-$(dirname "$0")/../build}" && pwd)"
export PEXOLAN_DISPATCHER_HOST="$build/tests/ui/dispatcher_host"
exec "$(dirname "$0")/run_page_bench.sh" host_input.bench.mjs host-input-pages "$build"
