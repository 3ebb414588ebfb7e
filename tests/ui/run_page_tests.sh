#!/usr/bin/env bash
# Runs the web UI's own tests (Vitest) in the given ui/ folder.
set -euo pipefail
ui_dir="$1"
if [ ! -d "$ui_dir/node_modules" ]; then
  echo "ui/node_modules is missing: run scripts/setup first" >&2
  exit 1
fi
cd "$ui_dir"
export NO_COLOR=1 FORCE_COLOR=0
exec npx --no-install vitest run --reporter=default
