#!/usr/bin/env bash
# Builds and runs the LAN room fan-out benchmark (bench/lan_room_bench.cpp) against
# the Node `ws` relay, which it installs into bench/node_modules on first use, at the
# version tests/node's lock file holds (the relay the tests talk to).
# BUILD_DIR picks the build folder (default: build); arguments go to the benchmark.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${BUILD_DIR:-$root/build}"
ws_version="$(node -e '
  const lock = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const ws = lock.packages && lock.packages["node_modules/ws"];
  if (!ws || !/^[0-9]+\.[0-9]+\.[0-9]+$/.test(ws.version)) process.exit(1);
  console.log(ws.version);' "$root/tests/node/package-lock.json")" || {
  echo "lan_room_bench: no exact ws version in tests/node/package-lock.json" >&2
  exit 1
}
installed="$(node -p 'require(process.argv[1]).version' "$here/node_modules/ws/package.json" 2>/dev/null || true)"
if [ "$installed" != "$ws_version" ]; then
  npm install --no-save --no-package-lock --no-audit --no-fund --ignore-scripts --prefix "$here" "ws@$ws_version" >/dev/null
fi
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench_lan_room
exec "$build/bench/bench_lan_room" "$@"
