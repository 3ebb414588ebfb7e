// ICE servers as the web UI gives them, and the local-address filter of every native peer.
#include "native_video/native_rtc.h"

#include "platform/win/system/adapters.h"

#include <fmt/format.h>

#include <set>

namespace pexolan::native_video {

namespace {

// Reads ICE server entries, thins out their STUN URLs and builds the configuration of a native
// peer. read_ice_server handles one JSON node and leaves the URLs unjudged; sanitize_ice_servers
// then needs the whole list at once, because its STUN limit and duplicate check span all servers.
// native_peer_settings takes the resulting entries and installs accept_ice_address as the peer's
// address filter.
constexpr std::string_view kIceServerRecord = "struct IceServer";

// An optional text member: absent gives empty, null is a type error.
Result<void> read_text(const JsonNode& node, std::string& out) {
  if (node.is_null()) return json_invalid_type(node, "a string");
  return decode_json(node, out);
}

// Unicode white space at both ends removed (UTF-8), then A-Z lowered.
std::string stun_key(std::string_view url) {
  auto space_at = [](std::string_view s, std::size_t i, bool backwards) -> std::size_t {
    // Length of the white-space character that starts (or ends) at i, 0 when none.
    static const std::vector<std::string_view> spaces = {
        "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    // The first match is enough and the order of the list does not matter, since no sequence in it
    // is a prefix or suffix of another.
    for (std::string_view sp : spaces) {
      if (!backwards && s.substr(i).starts_with(sp)) return sp.size();
      // The size test keeps i - sp.size() from wrapping below zero near the start of the text.
      if (backwards && i >= sp.size() && s.substr(i - sp.size(), sp.size()) == sp) return sp.size();
    }
    return 0;
  };
  std::size_t begin = 0, end = url.size();
  while (begin < end) {
    const std::size_t n = space_at(url, begin, false);
    if (n == 0) break;
    begin += n;
  }
  // Stops at begin, so a URL made only of white space gives an empty key.
  while (end > begin) {
    const std::size_t n = space_at(url, end, true);
    if (n == 0) break;
    end -= n;
  }
  std::string key(url.substr(begin, end - begin));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace

// An array is read by position: urls, username, credential, with the last two optional. Any other
// node goes through the record reader by member name.
Result<IceServer> read_ice_server(const JsonNode& node) {
  IceServer server;
  if (const auto* items = node.if_array()) {
    if (items->empty() || items->size() > 3) {
      return fail(fmt::format("invalid length {}, expected {} with 1 to 3 elements", items->size(), kIceServerRecord));
    }
    if (auto r = decode_json((*items)[0], server.urls); !r) return r.error();
    if (items->size() > 1) {
      if (auto r = read_text((*items)[1], server.username); !r) return r.error();
    }
    if (items->size() > 2) {
      if (auto r = read_text((*items)[2], server.credential); !r) return r.error();
    }
    return server;
  }
  RecordReader reader(node, kIceServerRecord);
  std::optional<std::string> username, credential;
  reader.required("urls", server.urls)
      .required_with("username", [&](const JsonNode& v) { return read_text(v, username.emplace()); })
      .required_with("credential", [&](const JsonNode& v) { return read_text(v, credential.emplace()); });
  if (auto finished = reader.finish(); !finished) {
    // username and credential may be left out (they are empty then); null stays an error.
    const std::string text = finished.error().text();
    // The match is on the exact error text, so the wording of the record reader must stay the
    // same. If it changed, a server without a username or credential would be refused.
    if (text != "missing field `username`" && text != "missing field `credential`") return finished.error();
  }
  server.username = username.value_or("");
  server.credential = credential.value_or("");
  return server;
}

std::vector<rtc::IceServerEntry> sanitize_ice_servers(std::vector<IceServer> servers) {
  std::set<std::string> seen;
  std::vector<rtc::IceServerEntry> out;
  for (IceServer& server : servers) {
    rtc::IceServerEntry entry;
    for (std::string& url : server.urls) {
      const std::string key = stun_key(url);
      if (key.size() >= 5 && key.starts_with("stun:")) {
        // At most two distinct STUN keys pass across all servers. From stun:a, STUN:A, stun:b and
        // stun:c, the first and third remain. Other schemes, stuns: included, skip this block and
        // are kept even when repeated.
        if (seen.size() >= 2) continue;
        if (!seen.insert(key).second) continue;
      }
      // The URL goes on as it was written; the trimmed, lowered key serves only for comparison.
      entry.urls.push_back(std::move(url));
    }
    // A server left without URLs is dropped along with its username and credential.
    if (entry.urls.empty()) continue;
    entry.username = std::move(server.username);
    entry.credential = std::move(server.credential);
    out.push_back(std::move(entry));
  }
  return out;
}

bool accept_ice_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    if (v4.is_unspecified() || v4.is_multicast()) return false;
  } else {
    const auto v6 = address.to_v6();
    // A first byte of 0xff marks IPv6 multicast (ff00::/8).
    if (v6.is_unspecified() || v6.to_bytes()[0] == 0xff) return false;
  }
  // The bind test decides everything not ruled out above, loopback and link-local addresses
  // included, as they have no rule of their own here.
  return win::can_bind_udp(address);
}

rtc::PeerConfig native_peer_settings(std::vector<rtc::IceServerEntry> servers, bool relay_only,
                                     rtc::LivenessTimeouts timeouts) {
  rtc::PeerConfig config;
  config.ice_servers = std::move(servers);
  config.relay_only = relay_only;
  config.timeouts = timeouts;
  config.accept_address = [](const boost::asio::ip::address& a) { return accept_ice_address(a); };
  return config;
}

}  // namespace pexolan::native_video
