// LAN interface listing, the usable-address rule and the LAN endpoint parser.
#include "lan/interface_stun.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>

namespace pexolan::lan {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kInvalidEndpoint = "Invalid LAN endpoint";

// The URL Standard's IPv6 serialization: lower-case hex groups without leading
// zeros, the first longest run of two or more zero groups written as "::".
std::string serialize_ipv6(const ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = 8;
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && groups[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", groups[i]);
    if (i != 7) out += ':';
  }
  return out;
}

std::string address_text(const ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  return serialize_ipv6(address.to_v6());
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Dotted decimal exactly as the URL Standard writes an IPv4 host: four parts,
// 0 to 255, no leading zeros.
std::optional<ip::address_v4> canonical_ipv4(std::string_view text) {
  ip::address_v4::bytes_type bytes{};
  std::size_t part = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view octet = text.substr(0, dot);
    if (octet.empty() || octet.size() > 3) return std::nullopt;
    if (!std::all_of(octet.begin(), octet.end(), is_ascii_digit)) return std::nullopt;
    if (octet.size() > 1 && octet[0] == '0') return std::nullopt;
    unsigned value = 0;
    std::from_chars(octet.data(), octet.data() + octet.size(), value);
    if (value > 255 || part >= 4) return std::nullopt;
    bytes[part++] = static_cast<unsigned char>(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (part != 4) return std::nullopt;
  return ip::address_v4(bytes);
}

// An IPv6 literal (inside the brackets) written exactly as the URL Standard
// serializes it.
std::optional<ip::address_v6> canonical_ipv6(std::string_view text) {
  if (text.size() > 45) return std::nullopt;
  const std::string copy(text);
  ip::address_v6::bytes_type bytes{};
  if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  ip::address_v6 address(bytes);
  if (serialize_ipv6(address) != text) return std::nullopt;
  return address;
}

// The URL Standard's "ends in a number" test on a domain: its last label (a
// single trailing dot aside) is all digits, or "0x" followed by hex digits.
bool ends_in_number(std::string_view domain) {
  if (domain.ends_with('.') && domain.size() > 1) domain.remove_suffix(1);
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
  }
  return false;
}

// A domain the URL Standard keeps as written: ASCII without upper-case letters,
// control characters, blanks or forbidden domain code points, and not ending in a
// number (that would be parsed as an IPv4 address).
bool canonical_domain(std::string_view text) {
  if (text.empty()) return false;
  constexpr std::string_view forbidden = "#/:<>?@[\\]^|%";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
    if (c >= 'A' && c <= 'Z') return false;
    if (forbidden.find(c) != std::string_view::npos) return false;
  }
  return !ends_in_number(text);
}

// A port as the URL Standard serializes it: decimal without leading zeros, up to
// 65535, never the ws default 80 (which it leaves out).
std::optional<std::uint16_t> canonical_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), is_ascii_digit)) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535 || value == 80) return std::nullopt;
  return static_cast<std::uint16_t>(value);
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
  // first checks (the URL is re-serialized and compared with the input), so
  // recognising that form is the whole of them.
  constexpr std::string_view prefix = "ws://";
  if (!endpoint.starts_with(prefix) || !endpoint.ends_with('/') || endpoint.size() < prefix.size() + 1) {
    return fail(std::string(kInvalidEndpoint));
  }
  const std::string_view authority = endpoint.substr(prefix.size(), endpoint.size() - prefix.size() - 1);
  if (authority.find_first_of("/?#\\@") != std::string_view::npos) return fail(std::string(kInvalidEndpoint));

  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(std::string(kInvalidEndpoint));
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail(std::string(kInvalidEndpoint));
      port_text = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }

  std::optional<ip::address> address;
  if (host.starts_with('[')) {
    auto v6 = canonical_ipv6(host.substr(1, host.size() - 2));
    if (!v6) return fail(std::string(kInvalidEndpoint));
    address = ip::address(*v6);
  } else if (auto v4 = canonical_ipv4(host)) {
    address = ip::address(*v4);
  } else if (!canonical_domain(host)) {
    return fail(std::string(kInvalidEndpoint));
  }

  std::optional<std::uint16_t> port;
  if (port_text) {
    port = canonical_port(*port_text);
    if (!port) return fail(std::string(kInvalidEndpoint));
  }

  if (host.empty()) return fail("Missing LAN address");
  if (!address) return fail("LAN endpoints must use an IP address");
  if (!is_usable_lan_address(*address)) return fail("Invalid LAN address");
  if (!port || *port == 0) return fail("Missing LAN port");
  return ip::tcp::endpoint(*address, *port);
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
