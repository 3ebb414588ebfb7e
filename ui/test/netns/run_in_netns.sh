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
# The veths' IPv6 link-local addresses are usable at once: with duplicate address
# detection they settle a second or two after the links come up, a network change
# that makes a browser started meanwhile abort its page loads (ERR_NETWORK_CHANGED).
for link in v0 v1; do sysctl -qw "net.ipv6.conf.$link.accept_dad=0" 2>/dev/null || true; done
ip addr add 10.99.0.1/24 dev v0
ip link set v0 up
ip link set v1 up
ip route add default via 10.99.0.2 dev v0
# Where the setting is not ours to change, wait for the detection to end instead.
for _ in $(seq 100); do
  [ -z "$(ip -6 addr show tentative)" ] && break
  sleep 0.1
done

export PEXOLAN_NETNS_ADDRESS=10.99.0.1
export PEXOLAN_NETNS_BROWSER_ARGS='--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1
--disable-features=WebRtcHideLocalIpsWithMdns'
exec "$@"
