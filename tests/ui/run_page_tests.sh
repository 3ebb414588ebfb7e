#!/usr/bin/env bash
# Runs the web UI's own checks in the given ui/ folder: the text tables, the type
# check (TypeScript, strict) and the unit tests (Vitest). With "imports" as the
# second argument, the import graph's rules instead (ui/.dependency-cruiser.cjs: no
# import circle among the modules of ui/src, type-only imports counted, since one
# value import turns such a circle into a load-order cycle; React only in views).
set -euo pipefail
ui_dir="$1"
if [ ! -d "$ui_dir/node_modules" ]; then
  echo "ui/node_modules is missing: run scripts/setup first" >&2
  exit 1
fi
cd "$ui_dir"
export NO_COLOR=1 FORCE_COLOR=0
if [ "${2:-}" = imports ]; then
  exec npx --no-install depcruise src --config .dependency-cruiser.cjs --output-type err
fi
node scripts/check-texts.mjs
npx --no-install tsc --noEmit -p .
exec npx --no-install vitest run --reporter=default
