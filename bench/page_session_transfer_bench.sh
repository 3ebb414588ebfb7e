#!/usr/bin/env bash
# A 64 MiB pull between two session pages, each on a dispatcher host of its own,
# against its raw legs (sequential 64 KiB reads and raw-body writes through the page's
# shell interface) in the same run, inside a private network namespace; prints MB/s,
# the load and the ratio. Not part of the test suite.
#   page_session_transfer_bench.sh [BUILD_DIR]   (BUILD_DIR holds tests/ui/page_server and dispatcher_host)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
export PEXOLAN_DISPATCHER_HOST="$build/tests/ui/dispatcher_host"
exec "$here/../ui/test/netns/run_in_netns.sh" "$here/run_page_bench.sh" session_transfer.bench.mjs session-transfer-pages "$build"
