// URLs by the WHATWG URL Standard: the basic URL parser (absolute URLs and
// references resolved against a base), host parsing with IDNA, and serialization.
// UPnP gateway discovery parses the device's location with it, resolves the
// control path against it, and its HTTP client takes the request target from it.
#pragma once

#include "common/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan {

enum class UrlHostKind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque, Empty };

struct UrlHost {
  UrlHostKind kind = UrlHostKind::Empty;
  std::string text;                     // Domain and Opaque: as serialized
  std::uint32_t ipv4 = 0;               // Ipv4
  std::array<std::uint16_t, 8> ipv6{};  // Ipv6
  // Dotted IPv4, bracketed compressed IPv6, or the text.
  std::string serialize() const;
};

struct WebUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<UrlHost> host;  // absent: the URL has no host
  std::optional<std::uint16_t> port;  // absent: none written, or the scheme's default
  bool opaque_path = false;
  std::string opaque;  // the path when opaque_path
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  // The explicit port, else the special scheme's default.
  std::optional<std::uint16_t> port_or_default() const;
  std::string serialize_path() const;
  std::string serialize() const;
};

// Parses `input` as a URL, relative to `base` when one is given. Failures read
// "relative URL without a base", "relative URL with a cannot-be-a-base base",
// "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6
// address", "invalid domain character" or "invalid international domain name".
Result<WebUrl> parse_web_url(std::string_view input, const WebUrl* base = nullptr);

}  // namespace pexolan
