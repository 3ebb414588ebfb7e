#!/usr/bin/env bash
# One remote session between two end-to-end applications (bench/e2e_session_bench.cpp):
# glass to glass of 600 stamped 1920x1080 frames at 60/s and the share of them shown,
# pointer to host input of 2,000 moves at 250/s, and CPU and RSS over 60 s, on the
# native route and on the JPEG route, each figure against its baseline in the same
# run; prints the figures, the ratios, the targets and the load. Not part of the test
# suite. Needs root (network namespaces), Xvfb, openbox, socat and Chromium.
#   e2e_session_bench.sh [BUILD_DIR] [--gtest_filter=...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../build"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build="$1"
  shift
fi
build="$(cd "$build" && pwd)"
results="$(mktemp --suffix=.jsonl)"
trap 'rm -f "$results"' EXIT
echo "e2e session bench: $(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg), cores $(taskset -pc $$ | sed 's/.*: //')"
PEXOLAN_BIN_DIR="$build" PEXOLAN_BENCH_RESULTS="$results" "$build/bench/bench_e2e_session" --gtest_brief=0 "$@"
