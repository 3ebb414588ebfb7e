// Text helpers of the adapter: SDP checks and rewrites, server URIs, candidate lines.
#include "platform/rtc/peer.h"

#include "common/ascii.h"

#include <algorithm>

#include <fmt/format.h>

#include <charconv>
#include <sstream>

namespace pexolan::rtc {

namespace {

std::vector<std::string_view> lines_of(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    sdp.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ') ++end;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

std::string percent_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Result<void> check_answer_media(std::string_view sdp) {
  bool any_media = false;
  for (std::string_view line : lines_of(sdp)) {
    if (!line.starts_with("m=")) continue;
    any_media = true;
    auto words = words_of(line.substr(2));
    if (words.size() < 2) return fail("Answer has a malformed media line");
    if (words[1] == "0") return fail("Answer rejects a media section");
  }
  if (!any_media) return fail("Answer has no media section");
  return ok();
}

Result<void> check_offer_media(std::string_view sdp) {
  std::size_t media = 0;
  for (std::string_view line : lines_of(sdp)) {
    if (!line.starts_with("m=")) continue;
    ++media;
    auto words = words_of(line.substr(2));
    if (words.size() < 2) return fail("Offer has a malformed media line");
    if (words[0] != "application") return fail("Offer carries media other than data channels");
    if (words[1] == "0") return fail("Offer rejects its data channel section");
  }
  if (media != 1) return fail("Offer must have exactly one data channel section");
  return ok();
}

std::string rewrite_offer_track_ids(std::string_view sdp, std::string_view stream_id, std::string_view track_id) {
  std::string out;
  bool in_video = false;
  const std::string msid = fmt::format("msid:{} {}", stream_id, track_id);
  for (std::string_view line : lines_of(sdp)) {
    if (line.empty()) continue;
    if (line.starts_with("m=")) in_video = line.starts_with("m=video");
    std::string text(line);
    if (in_video) {
      if (line.starts_with("a=msid:")) {
        text = "a=" + msid;
      } else if (line.starts_with("a=ssrc:")) {
        auto at = text.find(" msid:");
        if (at != std::string::npos) text = text.substr(0, at + 1) + msid;
      }
    }
    out += text;
    out += "\r\n";
  }
  return out;
}

std::optional<std::string> stack_server_uri(std::string_view url, std::string_view username, std::string_view credential) {
  std::string_view scheme;
  std::string_view rest;
  for (std::string_view s : {"stun:", "turn:", "turns:"}) {
    if (ascii_lower(url.substr(0, s.size())) == s) {
      scheme = s.substr(0, s.size() - 1);
      rest = url.substr(s.size());
      break;
    }
  }
  if (scheme.empty()) return std::nullopt;
  while (rest.starts_with("/")) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  if (scheme == "stun") return fmt::format("stun://{}", rest);
  return fmt::format("{}://{}:{}@{}", scheme, percent_escape(username), percent_escape(credential), rest);
}

Result<CandidateLine> parse_candidate_line(std::string_view line) {
  constexpr const char* kBad = "Invalid ICE candidate";
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) return fail(kBad);
  auto words = words_of(line.substr(10));
  if (words.size() < 8 || words[6] != "typ") return fail(kBad);
  CandidateLine out;
  out.transport = ascii_lower(words[2]);
  if (out.transport != "udp" && out.transport != "tcp") return fail(kBad);
  unsigned component = 0;
  auto c = std::from_chars(words[1].data(), words[1].data() + words[1].size(), component);
  if (c.ec != std::errc() || c.ptr != words[1].data() + words[1].size() || component < 1 || component > 256) return fail(kBad);
  std::uint64_t priority = 0;
  auto p = std::from_chars(words[3].data(), words[3].data() + words[3].size(), priority);
  if (p.ec != std::errc() || p.ptr != words[3].data() + words[3].size() || priority > 0xFFFFFFFFull) return fail(kBad);
  out.address = std::string(words[4]);
  if (out.address.empty()) return fail(kBad);
  unsigned port = 0;
  auto q = std::from_chars(words[5].data(), words[5].data() + words[5].size(), port);
  if (q.ec != std::errc() || q.ptr != words[5].data() + words[5].size() || port > 65535) return fail(kBad);
  out.port = static_cast<std::uint16_t>(port);
  out.type = std::string(words[7]);
  if (out.type != "host" && out.type != "srflx" && out.type != "prflx" && out.type != "relay") return fail(kBad);
  return out;
}

bool same_transport_address(const CandidateLine& a, const CandidateLine& b) {
  return a.transport == b.transport && a.address == b.address && a.port == b.port;
}

std::string drop_repeated_candidates(std::string_view sdp, std::vector<CandidateLine>& known) {
  std::string out;
  out.reserve(sdp.size());
  for (std::string_view line : lines_of(sdp)) {
    if (line.empty()) continue;
    if (line.starts_with("a=candidate:")) {
      if (auto parsed = parse_candidate_line(line)) {
        const bool repeated = std::any_of(known.begin(), known.end(),
                                          [&](const CandidateLine& k) { return same_transport_address(k, *parsed); });
        if (repeated) continue;
        known.push_back(*parsed);
      }
    }
    out += line;
    out += "\r\n";
  }
  return out;
}

std::string_view connection_state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::New: return "new";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Failed: return "failed";
    case ConnectionState::Closed: return "closed";
    case ConnectionState::Unspecified: break;
  }
  return "Unspecified";
}

std::string_view ice_connection_state_name(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::New: return "new";
    case IceConnectionState::Checking: return "checking";
    case IceConnectionState::Connected: return "connected";
    case IceConnectionState::Completed: return "completed";
    case IceConnectionState::Failed: return "failed";
    case IceConnectionState::Disconnected: return "disconnected";
    case IceConnectionState::Closed: return "closed";
    case IceConnectionState::Unspecified: break;
  }
  return "Unspecified";
}

}  // namespace pexolan::rtc
