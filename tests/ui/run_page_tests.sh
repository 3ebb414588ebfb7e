#!/usr/bin/env bash
# Runs the web UI's own checks in the given ui/ folder: the text tables, the type
# check (TypeScript, strict) and the unit tests (Vitest).
set -euo pipefail
ui_dir="$1"
if [ ! -d "$ui_dir/node_modules" ]; then
  echo "ui/node_modules is missing: run scripts/setup first" >&2
  exit 1
fi
cd "$ui_dir"
export NO_COLOR=1 FORCE_COLOR=0
node scripts/check-texts.mjs
npx --no-install tsc --noEmit -p .
exec npx --no-install vitest run --reporter=default
