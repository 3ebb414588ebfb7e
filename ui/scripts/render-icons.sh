#!/usr/bin/env bash
# Renders the raster icons of public/ from public/favicon.svg with headless Chromium:
# favicon.png (32 px), apple-touch-icon.png (256 px) and favicon.ico (PNG images of
# 16, 24, 32, 48, 64 and 256 px). The results are committed; run this after changing
# the logo.
set -euo pipefail
ui_dir="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$ui_dir/public/favicon.svg" "$work/"
engine=/usr/lib/chromium/chromium
[ -x "$engine" ] || engine=chromium
for size in 16 24 32 48 64 256; do
  cat >"$work/icon-$size.html" <<HTML
<!doctype html><html><head><style>
html, body { margin: 0; padding: 0; background: transparent; overflow: hidden; }
img { display: block; width: ${size}px; height: ${size}px; }
</style></head><body><img src="favicon.svg"></body></html>
HTML
  "$engine" --headless --no-sandbox --disable-gpu --hide-scrollbars \
    --default-background-color=00000000 --window-size="$size,$size" \
    --screenshot="$work/icon-$size.png" "file://$work/icon-$size.html" >/dev/null 2>&1
done
cp "$work/icon-32.png" "$ui_dir/public/favicon.png"
cp "$work/icon-256.png" "$ui_dir/public/apple-touch-icon.png"
node "$ui_dir/scripts/make-ico.mjs" "$ui_dir/public/favicon.ico" \
  "$work/icon-16.png" "$work/icon-24.png" "$work/icon-32.png" \
  "$work/icon-48.png" "$work/icon-64.png" "$work/icon-256.png"
