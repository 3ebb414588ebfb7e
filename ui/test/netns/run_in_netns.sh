#!/usr/bin/env bash
# Runs a command inside a private network namespace made for it: lo up, a veth pair
# v0/v1 with 10.99.0.1/24 on v0 and a default route through it, so browsers gather
# host candidates while nothing can reach the machine's own network. Inside, the
# command finds PEXOLAN_NETNS_ADDRESS (the veth address) and PEXOLAN_NETNS_BROWSER_ARGS
# (switches that keep Chromium's name lookups and address hiding off this network).
#
#   run_in_netns.sh COMMAND [ARGS...]
#
# Without namespaces the run is skipped (exit 77), or fails in CI's runs (CI set to
# anything but "", "false" or "0").
set -euo pipefail

if [ "${PEXOLAN_IN_NETNS:-}" != "1" ]; then
  unshare_args=(--net)
  [ "$(id -u)" -eq 0 ] || unshare_args=(--net --map-root-user)
  if ! unshare "${unshare_args[@]}" true 2>/dev/null; then
    case "${CI:-}" in
      "" | false | 0) ;;
      *)
        echo "run_in_netns: network namespaces are needed when CI is set" >&2
        exit 1
        ;;
    esac
    echo "run_in_netns: no network namespaces here; skipped" >&2
    exit 77
  fi
  PEXOLAN_IN_NETNS=1 exec unshare "${unshare_args[@]}" "$0" "$@"
fi

ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 10.99.0.1/24 dev v0
ip link set v0 up
ip link set v1 up
ip route add default via 10.99.0.2 dev v0
# Both ends also get an IPv6 link-local address, tentative until its duplicate check
# ends a second or two after "up". A browser started before then sees the network
# change and fails the loads under way with ERR_NETWORK_CHANGED (a test page that
# never became ready): the command starts once no address is tentative (at most 10 s).
for _ in $(seq 100); do
  [ -z "$(ip -6 addr show tentative)" ] && break
  sleep 0.1
done

export PEXOLAN_NETNS_ADDRESS=10.99.0.1
export PEXOLAN_NETNS_BROWSER_ARGS='--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1
--disable-features=WebRtcHideLocalIpsWithMdns'
exec "$@"
