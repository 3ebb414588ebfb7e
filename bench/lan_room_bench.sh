#!/usr/bin/env bash
# Builds and runs the LAN room fan-out benchmark (bench/lan_room_bench.cpp) against
# the Node `ws` relay, which it installs into bench/node_modules on first use.
# BUILD_DIR picks the build folder (default: build); arguments go to the benchmark.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${BUILD_DIR:-$root/build}"
if [ ! -f "$here/node_modules/ws/package.json" ]; then
  npm install --no-save --no-package-lock --no-audit --no-fund --prefix "$here" ws@8 >/dev/null
fi
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench_lan_room
exec "$build/bench/bench_lan_room" "$@"
