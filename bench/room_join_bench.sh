#!/usr/bin/env bash
# Room joins through the signalling manager against the room layer's own join on
# one local MQTT broker, and the fail-over time, inside a private network namespace.
# Not part of the test suite.
#   room_join_bench.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: room_join_bench.sh BUILD_DIR}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
pages="$build/bench/room-join-pages"
cd "$root/ui"
NO_COLOR=1 npx --no-install vite build --config vite.test.config.ts --outDir "$pages" >/dev/null
export PEXOLAN_PAGE_SERVER="$build/tests/ui/page_server" PEXOLAN_TEST_PAGES="$pages"
exec "$root/ui/test/netns/run_in_netns.sh" node test/bench/room_join_bench.mjs
