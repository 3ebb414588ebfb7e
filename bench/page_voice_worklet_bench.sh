#!/usr/bin/env bash
# The voice worklet rendering 60 s of noise in an OfflineAudioContext in headless
# Chromium, beside a pass-through worklet in the same run; prints both rates as
# multiples of real time (target for the voice worklet: 20 or more). Not part of the
# test suite.
#   page_voice_worklet_bench.sh [BUILD_DIR]   (BUILD_DIR holds tests/ui/page_server)
set -euo pipefail
exec "$(dirname "$0")/run_page_bench.sh" voice_worklet.bench.mjs voice-worklet-pages "$@"
