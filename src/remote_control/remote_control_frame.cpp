/*
 * Decodes binary input frames into typed events and decides whether a numbered event is new enough
 * to apply. A frame passes the header and route id checks before parse_payload builds the event
 * for its type. The view form leaves the media id pointing into the caller's bytes, while the
 * optional form copies it. accept_remote_input_sequence then compares the number with those in the
 * caller's filter and updates the filter as it accepts, so each event should be offered just once.
 * The remaining functions compare and hash peer and media pairs.
 */
#include "remote_control/remote_control_frame.h"

#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace pexolan::remote_control {

namespace {

// The position is the number used in the frame, 0 for left up to 4 for x2, so the order must not
// change.
constexpr std::string_view kButtonNames[] = {"left", "right", "middle", "x1", "x2"};

// Bounds-checked big-endian reads over the payload.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size(); }
  // The reads index the span directly; callers must compare the length first, as parse_payload
  // does with `w`.
  std::uint8_t u8(std::size_t at) const { return bytes_[at]; }
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>((bytes_[at] << 8) | bytes_[at + 1]);
  }
  std::uint32_t u32(std::size_t at) const {
    return (std::uint32_t{bytes_[at]} << 24) | (std::uint32_t{bytes_[at + 1]} << 16) |
           (std::uint32_t{bytes_[at + 2]} << 8) | std::uint32_t{bytes_[at + 3]};
  }
  // A single-precision float widened to double; nothing for NaN and infinities.
  std::optional<double> f32(std::size_t at) const {
    const std::uint32_t bits = u32(at);
    // An exponent of all ones is how a float marks NaN and infinity; any other bit pattern is a
    // finite number.
    if ((bits & 0x7F800000u) == 0x7F800000u) return std::nullopt;
    return static_cast<double>(std::bit_cast<float>(bits));
  }
  std::optional<double> clamped(std::size_t at) const {
    auto v = f32(at);
    if (!v) return std::nullopt;
    // A finite coordinate outside the range moves to the edge and is not rejected: 1.2 becomes
    // 1.0.
    return std::min(1.0, std::max(0.0, *v));
  }
  std::string_view text(std::size_t at, std::size_t length) const {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data() + at), length);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Decodes the payload of `type` into `out`, constructing the event in place; false
// for a malformed payload (`out` then holds something unspecified).
bool parse_payload(std::uint8_t type, const Reader& p, RemoteInputEvent& out) {
  // Each type demands its exact length, so a payload with bytes left over is as malformed as a
  // short one.
  const std::size_t w = p.size();
  switch (type) {
    case 1: {
      if (w != 8) return false;
      auto x = p.clamped(0);
      auto y = p.clamped(4);
      if (!x || !y) return false;
      out.emplace<MouseMove>(MouseMove{*x, *y});
      return true;
    }
    case 2: {
      if (w < 2) return false;
      const std::uint8_t index = p.u8(0);
      const std::uint8_t flags = p.u8(1);
      if (index >= std::size(kButtonNames)) return false;
      std::optional<double> x;
      std::optional<double> y;
      // The flag and the length must agree: 2 bytes without a position, 2 + 4 + 4 = 10 with one.
      if (flags & 0x02) {
        if (w != 10) return false;
        x = p.clamped(2);
        y = p.clamped(6);
        if (!x || !y) return false;
      } else if (w != 2) {
        return false;
      }
      MouseButton& e = out.emplace<MouseButton>();
      e.button.assign(kButtonNames[index]);
      e.down = (flags & 0x01) != 0;
      e.x = x;
      e.y = y;
      return true;
    }
    case 3: {
      if (w < 9) return false;
      auto dx = p.f32(0);
      auto dy = p.f32(4);
      if (!dx || !dy) return false;
      std::optional<double> x;
      std::optional<double> y;
      // Only the value 1 announces a position, for 9 + 8 = 17 bytes. The wheel amounts are not
      // clamped, unlike the position.
      if (p.u8(8) == 1) {
        if (w != 17) return false;
        x = p.clamped(9);
        y = p.clamped(13);
        if (!x || !y) return false;
      } else if (w != 9) {
        return false;
      }
      out.emplace<MouseWheel>(MouseWheel{*dx, *dy, x, y});
      return true;
    }
    case 4: {
      if (w < 4) return false;
      const std::uint8_t flags = p.u8(0);
      const std::size_t c = p.u8(2);
      const std::size_t k = p.u8(3);
      // Both texts must fill the rest exactly: code "KeyA" and key "a" need 4 + 4 + 1 = 9 bytes.
      if (c > 64 || k > 64 || w != 4 + c + k) return false;
      const std::string_view code = p.text(4, c);
      const std::string_view key = p.text(4 + c, k);
      if (!is_valid_utf8(code) || !is_valid_utf8(key)) return false;
      Key& e = out.emplace<Key>();
      e.code.assign(code);
      e.key.assign(key);
      e.down = (flags & 0x01) != 0;
      e.repeat = (flags & 0x02) != 0;
      e.ctrl_key = (flags & 0x04) != 0;
      e.alt_key = (flags & 0x08) != 0;
      e.meta_key = (flags & 0x10) != 0;
      // Byte 1 is present in every key payload but counts only with this flag.
      if (flags & 0x20) e.vk = p.u8(1);
      return true;
    }
    case 5:
      if (w != 0) return false;
      out.emplace<ReleaseAll>();
      return true;
    case 7: {
      if (w != 8) return false;
      // The casts restore the sign: FF FF FF FF is a movement of -1.
      out.emplace<MouseDelta>(MouseDelta{static_cast<std::int32_t>(p.u32(0)), static_cast<std::int32_t>(p.u32(4))});
      return true;
    }
    case 8: {
      if (w != 13) return false;
      GamepadState& e = out.emplace<GamepadState>();
      e.pad_index = p.u8(0);
      e.buttons = p.u16(1);
      e.left_trigger = p.u8(3);
      e.right_trigger = p.u8(4);
      e.thumb_lx = static_cast<std::int16_t>(p.u16(5));
      e.thumb_ly = static_cast<std::int16_t>(p.u16(7));
      e.thumb_rx = static_cast<std::int16_t>(p.u16(9));
      e.thumb_ry = static_cast<std::int16_t>(p.u16(11));
      return true;
    }
    case 9:
      if (w != 1) return false;
      out.emplace<GamepadDisconnect>(GamepadDisconnect{p.u8(0)});
      return true;
    default:
      return false;  // 6 is the host's own cursor message, never input
  }
}

// Accepts seq for the entry of `key`, recording it; a full map accepts new keys
// without recording them.
template <class Map, class K>
bool accept_keyed(Map& map, const K& key, std::uint32_t seq) {
  auto found = map.find(key);
  if (found == map.end()) {
    if (map.size() < kMaxSequenceEntries) map.emplace(key, seq);
    return true;
  }
  // An equal number is refused too, which drops duplicates, and the stored number only moves
  // forward.
  if (!is_newer_sequence(seq, found->second)) return false;
  found->second = seq;
  return true;
}

}  // namespace

namespace {

// The bytes a route id may hold, as a table: one lookup per byte on every frame.
constexpr std::array<bool, 256> kRouteIdBytes = [] {
  std::array<bool, 256> table{};
  for (int ch = 0; ch < 256; ++ch) {
    table[static_cast<std::size_t>(ch)] = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                                          (ch >= '0' && ch <= '9') || ch == '-' || ch == ':' || ch == '_';
  }
  return table;
}();

}  // namespace

bool is_valid_input_route_id(std::string_view id) {
  bool valid = true;
  // The cast matters where char is signed: a byte from 0x80 up would give a negative index. An
  // empty id passes here; the frame parser rejects it by its length byte.
  for (char ch : id) valid &= kRouteIdBytes[static_cast<unsigned char>(ch)];
  return valid;
}

bool parse_remote_input_frame(std::span<const std::uint8_t> frame, RemoteInputFrameView& out) {
  // The size test comes first, as it covers the reads of bytes 0 to 4 here and below.
  if (frame.size() <= 8 || frame[0] != 0x52 || frame[1] != 0x43 || frame[2] != 1) return false;
  const std::size_t n = frame[4];
  // Nine is the 5 bytes before the id plus the 4 of the sequence number. With n = 3 the id is at 5
  // to 7, the number at 8 to 11 and the payload starts at 12.
  if (n < 1 || n > 64 || frame.size() < 9 + n) return false;
  const std::string_view media_id(reinterpret_cast<const char*>(frame.data() + 5), n);
  // ASCII-only, so also valid UTF-8.
  if (!is_valid_input_route_id(media_id)) return false;
  const std::uint8_t type = frame[3];
  if (type < 1 || type > 9) return false;
  const Reader header(frame);
  // A malformed payload may already have changed out.event, so the caller must not use it after
  // false.
  if (!parse_payload(type, Reader(frame.subspan(9 + n)), out.event)) return false;
  out.media_id = media_id;
  out.seq = header.u32(5 + n);
  return true;
}

std::optional<ParsedRemoteInputFrame> parse_remote_input_frame(std::span<const std::uint8_t> frame) {
  RemoteInputFrameView view;
  if (!parse_remote_input_frame(frame, view)) return std::nullopt;
  return ParsedRemoteInputFrame{std::string(view.media_id), view.seq, std::move(view.event)};
}

// The difference is taken modulo 2^32 and read as signed, so order survives the wrap: 1 against
// 0xFFFFFFFF gives 2, which is newer. Equal numbers give 0, which is not.
bool is_newer_sequence(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

bool accept_remote_input_sequence(RemoteInputSequenceFilter& filter, bool datagram, std::uint32_t seq,
                                  const RemoteInputEvent& event) {
  // Number 0 bypasses the filter: it is neither tested nor recorded.
  if (seq == 0) return true;
  if (datagram) {
    if (std::holds_alternative<MouseMove>(event)) {
      // A stored 0 means that no numbered move has been accepted yet, so the first one passes
      // whatever its number.
      if (filter.last_move_seq != 0 && !is_newer_sequence(seq, filter.last_move_seq)) return false;
      filter.last_move_seq = seq;
      return true;
    }
    // Pad states share one map across both kinds of channel, so a datagram older than a state
    // accepted elsewhere is refused.
    if (const auto* pad = std::get_if<GamepadState>(&event)) return accept_keyed(filter.pad_seqs, pad->pad_index, seq);
    return true;
  }
  if (const auto* pad = std::get_if<GamepadState>(&event)) return accept_keyed(filter.pad_seqs, pad->pad_index, seq);
  if (const auto* gone = std::get_if<GamepadDisconnect>(&event)) {
    // Uses the same entry as the pad's states: after a disconnect numbered 10, a late state
    // numbered 9 cannot bring the pad back.
    return accept_keyed(filter.pad_seqs, gone->pad_index, seq);
  }
  // Press and release of a button share one entry, so a late press cannot undo a newer release.
  // Keys work the same way by their code.
  if (const auto* button = std::get_if<MouseButton>(&event)) return accept_keyed(filter.button_seqs, button->button, seq);
  if (const auto* key = std::get_if<Key>(&event)) return accept_keyed(filter.key_seqs, key->code, seq);
  // Moves, wheel steps, relative movement and ReleaseAll pass unfiltered when they do not come as
  // datagrams.
  return true;
}

bool native_peer_key_view_eq(NativePeerKeyView a, NativePeerKeyView b) {
  // The parts are compared separately, never joined, so ("a:b", "c") and ("a", "b:c") stay
  // different.
  return a.peer_id.size() == b.peer_id.size() && a.media_id.size() == b.media_id.size() && a.peer_id == b.peer_id &&
         a.media_id == b.media_id;
}

bool native_peer_key_eq(const NativePeerKey& a, const NativePeerKey& b) {
  return native_peer_key_view_eq(NativePeerKeyView{a.peer_id, a.media_id}, NativePeerKeyView{b.peer_id, b.media_id});
}

std::size_t native_peer_key_hash(NativePeerKeyView key) noexcept {
  const std::size_t h1 = std::hash<std::string_view>{}(key.peer_id);
  const std::size_t h2 = std::hash<std::string_view>{}(key.media_id);
  // Lengths are mixed in so that ("ab", "c") and ("a", "bc") differ.
  return h1 ^ (h2 + 0x9e3779b97f4a7c15ull + (h1 << 6) + (h1 >> 2) + key.peer_id.size());
}

}  // namespace pexolan::remote_control
