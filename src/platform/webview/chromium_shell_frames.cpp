/*
 * Translates between the messages on a page connection and the structs the engine handles.
 * Incoming text goes to parse_text and incoming binary to parse_binary; both parse JSON through
 * parse_bounded and give back either a PageMessage or a FrameError, which carries the call's id
 * once that is known. The other public functions build the outgoing messages, as JSON text or as
 * tagged bytes. No state is kept between calls, so a frame can be built on the sending thread, as
 * PageChannel does.
 */
#include "platform/webview/chromium_shell_frames.h"

#include "common/json_record.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace pexolan::webview::frames {

namespace {

// Accepts integers only: 7 passes, 7.0 and "7" do not. The parser stores non-negative integers as
// unsigned, so the signed branch meets negative numbers and values built in code. 4294967295 is
// the largest accepted.
std::optional<std::uint32_t> as_u32(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  auto v = value.get<std::int64_t>();
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Least significant byte first: 01 02 00 00 reads as 513. The caller must have checked that four
// bytes exist at `at`. Each byte is widened before its shift, since a plain byte promotes to
// signed int and `<< 24` could reach the sign bit.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Layout: one tag byte, four id bytes, then the payload up to the end of the message, so no length
// is stored. Three payload bytes make a frame of eight.
std::vector<std::uint8_t> tagged(std::uint8_t tag, std::uint32_t id, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(5 + bytes.size());
  out.push_back(tag);
  put_u32(out, id);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// A page message parsed with its nesting bounded as everywhere else in the program:
// copying, comparing or printing a value recurses once per level, so a message of
// a few hundred kilobytes of brackets would otherwise overflow the stack of whichever
// code handles it. The parser itself does not recurse; containers past the limit are
// dropped as they open and `too_deep` is set, so what remains can still name the call
// being refused.
template <typename Iterator>
Json parse_bounded(Iterator first, Iterator last, bool& too_deep) {
  too_deep = false;
  // Exceptions are off, so malformed input comes back as a discarded value that callers must test
  // for.
  return Json::parse(
      first, last,
      [&too_deep](int depth, Json::parse_event_t event, Json&) {
        // The outermost container opens at depth 0, so exactly kJsonMaxDepth levels are kept.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= kJsonMaxDepth) {
          too_deep = true;
          return false;
        }
        return true;
      },
      false);
}

constexpr const char* kTooDeep = "the message nests too deeply";

std::optional<double> number(const Json& j, const char* key) {
  auto found = j.find(key);
  if (found == j.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

}  // namespace

std::variant<PageMessage, FrameError> parse_text(std::string_view text) {
  bool too_deep = false;
  Json j = parse_bounded(text.begin(), text.end(), too_deep);
  if (j.is_discarded() || !j.is_object()) {
    // Excess nesting is reported first, even if the text is also malformed further on.
    return FrameError{std::nullopt, too_deep ? kTooDeep : "the message is not a JSON object"};
  }
  if (j.contains("cmd")) {
    auto id = j.contains("id") ? as_u32(j["id"]) : std::nullopt;
    if (!id) return FrameError{std::nullopt, "the invocation has no valid id"};
    // Checked only after the id is read, so that the refusal names its call.
    if (too_deep) return FrameError{id, kTooDeep};
    const Json& cmd = j["cmd"];
    if (!cmd.is_string() || cmd.get_ref<const std::string&>().empty()) {
      return FrameError{id, "the invocation names no command"};
    }
    InvokeFrame frame;
    frame.id = *id;
    frame.command = cmd.get<std::string>();
    auto args = j.find("args");
    // Missing and null arguments both become an empty object; any other type is passed on as it
    // came.
    frame.args = args == j.end() || args->is_null() ? Json::object() : std::move(*args);
    return PageMessage{std::move(frame)};
  }
  if (too_deep) return FrameError{std::nullopt, kTooDeep};
  if (auto focus = j.find("focus"); focus != j.end()) {
    if (!focus->is_boolean()) return FrameError{std::nullopt, "the focus notice is not a boolean"};
    return PageMessage{FocusNotice{focus->get<bool>()}};
  }
  // A `drag` that is not a string falls through to the unknown message error.
  if (auto drag = j.find("drag"); drag != j.end() && drag->is_string()) {
    const std::string& phase = drag->get_ref<const std::string&>();
    DragNotice notice;
    if (phase == "enter") {
      notice.phase = DragPhase::Enter;
    } else if (phase == "over") {
      notice.phase = DragPhase::Over;
    } else if (phase == "leave") {
      notice.phase = DragPhase::Leave;
    } else if (phase == "drop") {
      notice.phase = DragPhase::Drop;
    } else {
      return FrameError{std::nullopt, "unknown drag phase"};
    }
    // A missing or non-numeric coordinate counts as 0 and does not refuse the notice.
    notice.x = number(j, "x").value_or(0);
    notice.y = number(j, "y").value_or(0);
    if (notice.phase == DragPhase::Drop) {
      auto batch = j.contains("drop") ? as_u32(j["drop"]) : std::nullopt;
      if (!batch) return FrameError{std::nullopt, "the drop notice names no batch"};
      notice.drop = *batch;
    }
    return PageMessage{notice};
  }
  return FrameError{std::nullopt, "unknown message"};
}

std::variant<PageMessage, FrameError> parse_binary(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes[0] != kRawInvokeTag) return FrameError{std::nullopt, "unknown binary message"};
  // Tag at 0, id at 1, header length at 5, header from 9, then the body.
  if (bytes.size() < 9) return FrameError{std::nullopt, "the raw invocation is truncated"};
  const std::uint32_t id = read_u32(bytes, 1);
  const std::uint32_t header_size = read_u32(bytes, 5);
  // The size is at least 9 here, so the subtraction cannot wrap, whereas adding 9 to a huge
  // header_size could where size_t has 32 bits. In a 20-byte message, a header of 11 fits and one
  // of 12 is refused.
  if (header_size > bytes.size() - 9) return FrameError{id, "the raw invocation header is truncated"};
  auto header_bytes = bytes.subspan(9, header_size);
  bool too_deep = false;
  Json header = parse_bounded(header_bytes.begin(), header_bytes.end(), too_deep);
  if (too_deep) return FrameError{id, kTooDeep};
  if (header.is_discarded() || !header.is_object()) return FrameError{id, "the raw invocation header is not JSON"};
  auto cmd = header.find("cmd");
  if (cmd == header.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return FrameError{id, "the invocation names no command"};
  }
  InvokeFrame frame;
  frame.id = id;
  frame.command = cmd->get<std::string>();
  frame.args = Json();
  // Headers that are absent or not an object are skipped, but one non-string value refuses the
  // whole invocation.
  if (auto headers = header.find("headers"); headers != header.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return FrameError{id, "header " + name + " is not a string"};
      frame.headers[name] = value.get<std::string>();
    }
  }
  auto body = bytes.subspan(9 + header_size);
  // Copied, so the frame does not depend on the caller's buffer. The body is empty when the header
  // ends the message.
  frame.body = std::vector<std::uint8_t>(body.begin(), body.end());
  return PageMessage{std::move(frame)};
}

std::string reply_value(std::uint32_t id, const OrderedJson& value) {
  OrderedJson j;
  j["id"] = id;
  j["ok"] = true;
  j["value"] = value;
  // Invalid UTF-8 is replaced with U+FFFD; the default handler would throw and the call would get
  // no reply.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string reply_error(std::uint32_t id, std::string_view text) {
  OrderedJson j;
  j["id"] = id;
  j["ok"] = false;
  j["error"] = std::string(text);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<std::uint8_t> reply_bytes(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  return tagged(kBytesReplyTag, id, bytes);
}

std::string event(std::string_view name, const OrderedJson& payload) {
  OrderedJson j;
  j["event"] = std::string(name);
  j["payload"] = payload;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string channel_message(std::uint32_t channel, const Json& message) {
  OrderedJson j;
  j["channel"] = channel;
  j["message"] = message;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<std::uint8_t> channel_bytes(std::uint32_t channel, std::span<const std::uint8_t> bytes) {
  return tagged(kChannelBytesTag, channel, bytes);
}

std::string shell_setting(std::string_view setting) {
  OrderedJson j;
  j["shell"] = std::string(setting);
  // Strict, unlike the other text frames: a setting that is not valid UTF-8 throws.
  return j.dump();
}

}  // namespace pexolan::webview::frames
