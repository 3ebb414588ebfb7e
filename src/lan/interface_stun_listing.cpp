// LAN interface listing, the usable-address rule and the LAN endpoint parser.
#include "lan/interface_stun.h"

#include "common/web_url.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace pexolan::lan {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kInvalidEndpoint = "Invalid LAN endpoint";

// An IPv6 address as the URL Standard serializes a host (lower-case hex groups
// without leading zeros, the first longest run of two or more zero groups written
// as "::"), without the brackets.
std::string serialize_ipv6(const ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  UrlHost host;
  host.kind = UrlHostKind::Ipv6;
  for (std::size_t i = 0; i < 8; ++i) {
    host.ipv6[i] = static_cast<std::uint16_t>((unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1]);
  }
  const std::string bracketed = host.serialize();
  return bracketed.substr(1, bracketed.size() - 2);
}

std::string address_text(const ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  return serialize_ipv6(address.to_v6());
}

std::optional<ip::address> host_address(const UrlHost& host) {
  if (host.kind == UrlHostKind::Ipv4) return ip::address(ip::address_v4(host.ipv4));
  if (host.kind != UrlHostKind::Ipv6) return std::nullopt;
  ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(host.ipv6[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(host.ipv6[i] & 0xFF);
  }
  return ip::address(ip::address_v6(bytes));
}

}  // namespace

OrderedJson to_json(const LanInterface& entry) {
  OrderedJson out = OrderedJson::object();
  out["name"] = entry.name;
  out["address"] = entry.address;
  return out;
}

OrderedJson to_json(const std::vector<LanInterface>& entries) {
  OrderedJson out = OrderedJson::array();
  for (const LanInterface& entry : entries) out.push_back(to_json(entry));
  return out;
}

bool is_usable_lan_address(const ip::address& address) {
  if (address.is_v4()) {
    const unsigned first = address.to_v4().to_bytes()[0];
    return first >= 1 && first <= 223 && first != 127;
  }
  const ip::address_v6 v6 = address.to_v6();
  return !(v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local() ||
           v6.is_v4_mapped());
}

std::vector<LanInterface> collect_lan_interfaces(const win::AdapterList& adapters) {
  std::vector<LanInterface> entries;
  for (const win::NetworkInterface& adapter : adapters.interfaces()) {
    for (const win::IpNetwork& network : adapter.networks) {
      if (is_usable_lan_address(network.address)) {
        entries.push_back(LanInterface{adapter.name, address_text(network.address)});
      }
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const LanInterface& a, const LanInterface& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.address < b.address;
  });
  return entries;
}

Result<ip::tcp::endpoint> parse_lan_endpoint(std::string_view endpoint) {
  // Only an endpoint already in the URL Standard's serialized form passes the
  // first checks: the URL is parsed, re-serialized and compared with the input,
  // and it is a "ws" URL of a host and port alone (path "/", no credentials, query
  // or fragment). A port of 80 is the scheme's default, which the serialization
  // leaves out, so it never passes.
  auto url = parse_web_url(endpoint);
  if (!url || url->serialize() != endpoint || url->scheme != "ws" || !url->username.empty() ||
      !url->password.empty() || url->serialize_path() != "/" || url->query || url->fragment) {
    return fail(std::string(kInvalidEndpoint));
  }
  if (!url->host || url->host->kind == UrlHostKind::Empty) return fail("Missing LAN address");
  const std::optional<ip::address> address = host_address(*url->host);
  if (!address) return fail("LAN endpoints must use an IP address");
  if (!is_usable_lan_address(*address)) return fail("Invalid LAN address");
  if (!url->port || *url->port == 0) return fail("Missing LAN port");
  return ip::tcp::endpoint(*address, *url->port);
}

asio::awaitable<Result<OrderedJson>> list_lan_interfaces(Runtime& runtime,
                                                          std::shared_ptr<const win::AdapterList> adapters,
                                                          std::string window) {
  if (window != kMainWindow) co_return fail(std::string(kLanRoomsWindowError));
  std::vector<LanInterface> entries;
  try {
    auto job = [adapters] { return collect_lan_interfaces(*adapters); };
    entries = co_await runtime.spawn_blocking(std::move(job));
  } catch (...) {
    co_return fail(std::string(kBlockingJobFailed));
  }
  co_return to_json(entries);
}

}  // namespace pexolan::lan
