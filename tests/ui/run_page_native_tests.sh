#!/usr/bin/env bash
# Runs the page's Vitest cases that talk to the native dispatcher (ui/test/native),
# through the dispatcher host named by PEXOLAN_DISPATCHER_HOST.
set -euo pipefail
cd "$1"
export NO_COLOR=1 FORCE_COLOR=0 PEXOLAN_PAGE_NATIVE=1
exec npx --no-install vitest run --reporter=default
