#!/usr/bin/env bash
# The page's file channel against a bare send loop, and input frames encoded and sent
# on the payload channels against prebuilt ones, two peers in one page, inside a
# private network namespace. Not part of the test suite.
#   page_channels_bench.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: page_channels_bench.sh BUILD_DIR}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
pages="$build/bench/page-channels-pages"
cd "$root/ui"
NO_COLOR=1 npx --no-install vite build --config vite.test.config.ts --outDir "$pages" >/dev/null
export PEXOLAN_PAGE_SERVER="$build/tests/ui/page_server" PEXOLAN_TEST_PAGES="$pages"
exec "$root/ui/test/netns/run_in_netns.sh" node test/bench/channels_bench.mjs
