// The compact binary form of a remote input event on the native data channels
// ("kb_rc_datagram", "kb_rc_input"), and the per-channel stale-event filter.
//
// Frame: 'R' 'C', version 1, type 1..9 (6 refused), N (1..64), N bytes of media id
// ([A-Za-z0-9:_-]), seq (u32 big-endian), then the payload of the type, all numbers
// big-endian. Malformed frames give nothing: the caller drops them silently.
#pragma once

#include "remote_control/remote_control_input.h"

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pexolan::remote_control {

struct ParsedRemoteInputFrame {
  std::string media_id;
  std::uint32_t seq = 0;
  RemoteInputEvent event;
};

std::optional<ParsedRemoteInputFrame> parse_remote_input_frame(std::span<const std::uint8_t> frame);

// The same, with the media id left in the frame's bytes (valid while they are) and
// the event built in place: the per-message road, which copies nothing it can avoid.
// False for a malformed frame (`out` is then unspecified).
struct RemoteInputFrameView {
  std::string_view media_id;
  std::uint32_t seq = 0;
  RemoteInputEvent event;
};
bool parse_remote_input_frame(std::span<const std::uint8_t> frame, RemoteInputFrameView& out);

// Every byte an ASCII letter, a digit, '-', ':' or '_' (an empty text passes).
bool is_valid_input_route_id(std::string_view id);

// a is newer than b: (a - b) mod 2^32, read as signed 32-bit, is above 0.
bool is_newer_sequence(std::uint32_t a, std::uint32_t b);

// The stale-event filter state of one data channel. Each map holds at most
// kMaxSequenceEntries entries: once full, events for keys it does not hold yet are
// accepted without being recorded, so that a peer cannot grow it without bound and
// no key-up is lost for want of room.
inline constexpr std::size_t kMaxSequenceEntries = 256;

struct RemoteInputSequenceFilter {
  std::uint32_t last_move_seq = 0;
  std::unordered_map<std::string, std::uint32_t> key_seqs;
  std::unordered_map<std::string, std::uint32_t> button_seqs;
  std::unordered_map<std::uint8_t, std::uint32_t> pad_seqs;
};

// True: apply the event; false: drop it as stale. `datagram` is true for
// "kb_rc_datagram" and false for "kb_rc_input". Updates the filter when it accepts.
bool accept_remote_input_sequence(RemoteInputSequenceFilter& filter, bool datagram, std::uint32_t seq,
                                  const RemoteInputEvent& event);

// The native peer table's key: (peer id, media id), compared byte for byte.
struct NativePeerKey {
  std::string peer_id;
  std::string media_id;
};
// The same key over borrowed texts, for lookups that build no strings.
struct NativePeerKeyView {
  std::string_view peer_id;
  std::string_view media_id;
};
bool native_peer_key_eq(const NativePeerKey& a, const NativePeerKey& b);
bool native_peer_key_view_eq(NativePeerKeyView a, NativePeerKeyView b);

// Both hash and compare owned and borrowed keys alike, so the table can be searched
// with a NativePeerKeyView.
std::size_t native_peer_key_hash(NativePeerKeyView key) noexcept;
struct NativePeerKeyHash {
  using is_transparent = void;
  std::size_t operator()(const NativePeerKey& key) const noexcept {
    return native_peer_key_hash(NativePeerKeyView{key.peer_id, key.media_id});
  }
  // A template, so that a braced key still means the owned form.
  template <std::same_as<NativePeerKeyView> View>
  std::size_t operator()(const View& key) const noexcept {
    return native_peer_key_hash(key);
  }
};
struct NativePeerKeyEq {
  using is_transparent = void;
  bool operator()(const NativePeerKey& a, const NativePeerKey& b) const noexcept { return native_peer_key_eq(a, b); }
  bool operator()(NativePeerKeyView a, const NativePeerKey& b) const noexcept {
    return native_peer_key_view_eq(a, NativePeerKeyView{b.peer_id, b.media_id});
  }
  bool operator()(const NativePeerKey& a, NativePeerKeyView b) const noexcept {
    return native_peer_key_view_eq(NativePeerKeyView{a.peer_id, a.media_id}, b);
  }
};

}  // namespace pexolan::remote_control
