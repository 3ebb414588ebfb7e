#!/usr/bin/env bash
# A burst of 20 toasts through the page's toast view in headless Chromium against
# the same elements made with plain DOM calls, in one run; prints times and the
# ratio. Not part of the test suite.
#   page_toast_burst_bench.sh [BUILD_DIR]   (BUILD_DIR holds tests/ui/page_server)
set -euo pipefail
exec "$(dirname "$0")/run_page_bench.sh" toast_burst.bench.mjs toast-burst-pages "$@"
