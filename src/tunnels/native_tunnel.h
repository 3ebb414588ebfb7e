// Native tunnel peers: what the tunnel core asks of them. Until the native peers
// are built, no packet travels natively and there is no peer to close.
#pragma once

#include "tunnels/port_tunnel_records.h"

#include <set>
#include <string>
#include <string_view>

namespace pexolan::tunnels {

// True when an open native peer of (scope, peer) took the packet.
bool send_via_native_tunnel(std::string_view scope, std::string_view peer, const Packet& packet);
void close_scope_native_tunnel_peers(std::string_view scope);
void retain_allowed_native_tunnel_peers(std::string_view scope, const std::set<std::string>& allowed);

}  // namespace pexolan::tunnels
