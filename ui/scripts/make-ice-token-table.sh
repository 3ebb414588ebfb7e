#!/usr/bin/env bash
# Writes test/fixtures/ice-tokens.json: for each text the page makes an address token
# of, the first 32 hexadecimal digits of openssl's HMAC-SHA-256 under a fixed key.
#   scripts/make-ice-token-table.sh
set -euo pipefail
cd "$(dirname "$0")/.."
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
texts=(
  'diagnostic-key-id-v1'
  '["address","10.0.0.1"]'
  '["endpoint","10.0.0.1",5000,"udp"]'
  '["address","fe80:0000:0000:0000:0000:0000:0000:0001"]'
  '["prefix64","fe80:0000:0000:0000"]'
  '["endpoint","fe80:0000:0000:0000:0000:0000:0000:0001",0,"tcp"]'
  '["address","0000:0000:0000:0000:0000:ffff:0a00:0001"]'
  '["prefix64","0000:0000:0000:0000"]'
  '["endpoint","0000:0000:0000:0000:0000:ffff:0a00:0001",65535,"udp"]'
)
{
  printf '{\n  "command": "openssl dgst -sha256 -mac HMAC -macopt hexkey:<key>",\n  "key": "%s",\n  "tokens": {\n' "$key"
  for i in "${!texts[@]}"; do
    text="${texts[$i]}"
    digest=$(printf '%s' "$text" | openssl dgst -sha256 -mac HMAC -macopt "hexkey:$key" | awk '{print $NF}')
    sep=','
    [ "$i" -eq $((${#texts[@]} - 1)) ] && sep=''
    printf '    %s: "%s"%s\n' "$(printf '%s' "$text" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')" "${digest:0:32}" "$sep"
  done
  printf '  }\n}\n'
} > test/fixtures/ice-tokens.json
