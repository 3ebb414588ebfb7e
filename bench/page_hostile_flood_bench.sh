#!/usr/bin/env bash
# An admitted controller's pointer moves into the host page while strangers flood its
# room, against calm phases of the same run, inside a private network namespace with a
# local MQTT broker (ui/test/bench/hostile_flood.bench.mjs). Not part of the test suite.
#   page_hostile_flood_bench.sh [BUILD_DIR]   (PEXOLAN_BENCH_PHASE_S: seconds a phase, 30;
#   PEXOLAN_BENCH_PROFILE=DIR: the host page's CPU profile of each phase, unminified pages;
#   PEXOLAN_BENCH_TRACE=1 with PEXOLAN_TEST_VERBOSE=1: connection states and thread stalls)
set -euo pipefail
build="$(cd "${1:-$(dirname "$0")/../build}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
pages="$build/bench/hostile-flood-pages"
cd "$root/ui"
# A profiled run reads the pages' own function names.
minify=()
[ -z "${PEXOLAN_BENCH_PROFILE:-}" ] || minify=(--minify false)
NO_COLOR=1 npx --no-install vite build --config vite.test.config.ts --outDir "$pages" "${minify[@]}" >/dev/null
export PEXOLAN_PAGE_SERVER="$build/tests/ui/page_server" PEXOLAN_TEST_PAGES="$pages" PEXOLAN_DISPATCHER_HOST="$build/tests/ui/dispatcher_host"
exec "$root/ui/test/netns/run_in_netns.sh" node test/bench/hostile_flood.bench.mjs
