// The local network identity and the broadcast targets, computed fresh from the
// adapter list on every call.
#include "lan/lan_discovery.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace pexolan::lan {

namespace ip = boost::asio::ip;

namespace {

// The words must stay in lower case: is_virtual_adapter_name lowers only the adapter's name, so a
// capital letter here would never match.
constexpr std::array<std::string_view, 9> kVirtualAdapterWords = {
    "vethernet", "virtualbox", "vmware", "wsl", "loopback", "tailscale", "zerotier", "hyper-v", "docker"};

bool is_zero(const win::MacAddress& mac) {
  return std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; });
}

// Takes the first usable network in the order the adapter lists them, so that order decides which
// broadcast address an adapter with several networks reports.
std::optional<ip::address_v4> first_broadcast_of(const win::NetworkInterface& adapter) {
  for (const win::IpNetwork& network : adapter.networks) {
    if (is_broadcast_capable(network)) return directed_broadcast(network.address.to_v4(), network.prefix_length);
  }
  return std::nullopt;
}

}  // namespace

OrderedJson to_json(const LocalNetworkIdentity& identity) {
  OrderedJson out = OrderedJson::object();
  out["macAddress"] = identity.mac_address;
  out["broadcastIp"] = identity.broadcast_ip;
  return out;
}

bool is_broadcast_capable(const win::IpNetwork& network) {
  if (!network.address.is_v4()) return false;
  const ip::address_v4 v4 = network.address.to_v4();
  // A /31 or /32 leaves no host address apart from a broadcast address, while a /30 still has four
  // addresses, the last being its broadcast.
  return v4.to_bytes()[0] != 127 && !v4.is_unspecified() && network.prefix_length <= 30;
}

ip::address_v4 directed_broadcast(const ip::address_v4& address, std::uint8_t prefix_length) {
  const std::uint32_t host_bits =
      prefix_length == 0 ? 0xFFFFFFFFu : (prefix_length >= 32 ? 0u : (0xFFFFFFFFu >> prefix_length));
  return ip::address_v4(address.to_uint() | host_bits);
}

bool is_virtual_adapter_name(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::any_of(kVirtualAdapterWords.begin(), kVirtualAdapterWords.end(),
                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

std::string format_mac_address(const win::MacAddress& mac) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

LocalNetworkIdentity pick_local_network_identity(const win::AdapterList& adapters) {
  // The first adapter with a non-zero MAC, a usable network and a non-virtual name ends the
  // search. The first virtual one is only remembered, so it wins when no physical adapter
  // qualifies; with neither, the result is an empty MAC and 255.255.255.255.
  std::optional<LocalNetworkIdentity> fallback;
  for (const win::NetworkInterface& adapter : adapters.interfaces()) {
    if (is_zero(adapter.mac)) continue;
    auto broadcast = first_broadcast_of(adapter);
    if (!broadcast) continue;
    LocalNetworkIdentity found{format_mac_address(adapter.mac), broadcast->to_string()};
    if (!is_virtual_adapter_name(adapter.name)) return found;
    if (!fallback) fallback = std::move(found);
  }
  return fallback.value_or(LocalNetworkIdentity{});
}

std::vector<ip::address_v4> list_broadcast_targets(const win::AdapterList& adapters) {
  std::vector<ip::address_v4> targets{ip::address_v4::broadcast()};
  for (const win::NetworkInterface& adapter : adapters.interfaces()) {
    for (const win::IpNetwork& network : adapter.networks) {
      if (!is_broadcast_capable(network)) continue;
      const ip::address_v4 target = directed_broadcast(network.address.to_v4(), network.prefix_length);
      if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
    }
  }
  return targets;
}

Result<OrderedJson> get_local_network_identity(const win::AdapterList& adapters) {
  return to_json(pick_local_network_identity(adapters));
}

}  // namespace pexolan::lan
