// The messages between a page's injected script and the native side on the loopback
// WebSocket. Text frames are JSON; binary frames start with a tag byte and carry
// little-endian 32-bit ids.
//
// page -> native
//   {"id":n,"cmd":"name","args":{...}}                  an invocation with JSON arguments
//   [0x01][u32 id][u32 n][n bytes {"cmd","headers"}][body]  an invocation with a raw body
//   {"focus":true|false}                                the window gained / lost the focus
//   {"drag":"enter"|"over"|"leave"|"drop","x":n,"y":n,"drop":n}  file drag-and-drop
// native -> page
//   {"id":n,"ok":true,"value":v} / {"id":n,"ok":false,"error":"text"}   a reply
//   [0x02][u32 id][bytes]                               a bytes reply
//   {"event":"name","payload":v}                        an event
//   {"channel":n,"message":v} / [0x03][u32 channel][bytes]   a channel message
//   {"shell":"disable-shortcuts"}                       a setting of the window's page
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace pexolan::webview::frames {

inline constexpr std::uint8_t kRawInvokeTag = 0x01;
inline constexpr std::uint8_t kBytesReplyTag = 0x02;
inline constexpr std::uint8_t kChannelBytesTag = 0x03;

struct InvokeFrame {
  std::uint32_t id = 0;
  std::string command;
  Json args;  // null for a raw-body call
  std::optional<std::vector<std::uint8_t>> body;
  std::map<std::string, std::string> headers;
};

struct FocusNotice {
  bool focused = false;
};

enum class DragPhase { Enter, Over, Leave, Drop };

struct DragNotice {
  DragPhase phase = DragPhase::Over;
  double x = 0, y = 0;
  std::uint32_t drop = 0;  // Drop: which batch of dropped files the page holds
};

using PageMessage = std::variant<InvokeFrame, FocusNotice, DragNotice>;

// A message the page sent, or why it is not one. `id` is set when the frame carried a
// usable invocation id, so the call can still be answered with the error.
struct FrameError {
  std::optional<std::uint32_t> id;
  std::string text;
};

std::variant<PageMessage, FrameError> parse_text(std::string_view text);
std::variant<PageMessage, FrameError> parse_binary(std::span<const std::uint8_t> bytes);

std::string reply_value(std::uint32_t id, const OrderedJson& value);
std::string reply_error(std::uint32_t id, std::string_view text);
std::vector<std::uint8_t> reply_bytes(std::uint32_t id, std::span<const std::uint8_t> bytes);
std::string event(std::string_view name, const OrderedJson& payload);
std::string channel_message(std::uint32_t channel, const Json& message);
std::vector<std::uint8_t> channel_bytes(std::uint32_t channel, std::span<const std::uint8_t> bytes);
std::string shell_setting(std::string_view setting);

}  // namespace pexolan::webview::frames
