#!/usr/bin/env bash
# Cursor records at 120 a second for 10 s through a controller into a mounted session
# view in headless Chromium, against a bare element moved by translate3d in the same
# page and run; prints the times per update, the ratio and the layouts per update.
# Not part of the test suite.
#   page_session_cursor_bench.sh [BUILD_DIR]   (BUILD_DIR holds tests/ui/page_server)
set -euo pipefail
exec "$(dirname "$0")/run_page_bench.sh" session_cursor.bench.mjs session-cursor-pages "$@"
