// The signalling records of native tunnel peers, exchanged with the web page: one
// signal (offer, answer or a trickled candidate) and the event that carries a local
// candidate to the page.
#pragma once

#include "common/json.h"
#include "common/json_record.h"
#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::tunnels {

// One ICE candidate as the page's WebRTC API writes it.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  bool operator==(const IceCandidateInit&) const = default;
};

struct TunnelSignal {
  std::string id;
  std::string kind;  // "offer", "answer", "ice"; checked by the commands, not the reader
  std::optional<std::string> sdp;
  std::optional<IceCandidateInit> candidate;
  bool operator==(const TunnelSignal&) const = default;
};

// Lenient: an object (unknown members skipped, "sdp" and "candidate" absent or null)
// or the array [id, kind, sdp, candidate]; values are not checked here.
Result<TunnelSignal> read_tunnel_signal(const JsonNode& node);
Result<TunnelSignal> read_tunnel_signal_json(std::string_view text);
// Keys in the order id, kind, sdp, candidate; absent members are left out.
OrderedJson write_tunnel_signal(const TunnelSignal& signal);
OrderedJson write_ice_candidate_init(const IceCandidateInit& candidate);

// The payload of "native-tunnel-event": {scope, peer, signal}.
struct NativeTunnelEvent {
  std::string scope;
  std::string peer;
  TunnelSignal signal;
};
OrderedJson write_native_tunnel_event(const NativeTunnelEvent& event);

inline constexpr const char* kNativeTunnelEventName = "native-tunnel-event";

}  // namespace pexolan::tunnels
