// The LAN room's client frame reader on arbitrary text: never crash, and a frame that
// reads, written back in its compact form, reads as the very same frame.
#include "fuzz_check.h"
#include "lan/lan_signaling_protocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using pexolan::fuzzing::check;

// Writes only the fields that belong to the frame's kind, so a value the reader left in any other
// field is dropped here and shows up as a difference when the caller compares the two frames.
std::string compact(const pexolan::lan::Frame& frame) {
  using pexolan::lan::FrameKind;
  std::string out = "{\"kind\":";
  // The leading comma relies on the kind being written first. The name goes in unescaped, so it
  // must be a plain literal; the value's quotes and escapes are left to append_json_string.
  auto field = [&out](std::string_view name, std::string_view value) {
    out += ",\"";
    out += name;
    out += "\":";
    pexolan::lan::append_json_string(out, value);
  };
  switch (frame.kind) {
    case FrameKind::Auth:
      // This text is already a whole object, so it returns past the closing brace added below and
      // drops the started text.
      return pexolan::lan::auth_frame_text(frame.room, frame.token);
    case FrameKind::Subscribe:
      out += "\"subscribe\"";
      field("topic", frame.topic);
      break;
    case FrameKind::Unsubscribe:
      out += "\"unsubscribe\"";
      field("topic", frame.topic);
      break;
    case FrameKind::Publish:
      out += "\"publish\"";
      field("topic", frame.topic);
      field("data", frame.data);
      break;
  }
  return out + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan::lan;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto frame = read_frame(text);
  if (!frame) return 0;
  (void)is_valid_room_id(frame->room);
  (void)is_valid_token(frame->token);
  (void)is_valid_topic(frame->topic);
  const auto again = read_frame(compact(*frame));
  check(again.has_value());
  // Compares all five fields whatever the kind, including those compact() left out.
  check(again->kind == frame->kind && again->room == frame->room && again->token == frame->token &&
        again->topic == frame->topic && again->data == frame->data);
  return 0;
}
