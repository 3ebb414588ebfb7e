// What both shells build invocations from: a reply that answers exactly once, and
// the lookup of the channel objects a page passes in its arguments.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/webview/shell.h"

namespace pexolan::webview {

// The rejection a reply gives when it is dropped unanswered.
inline constexpr std::string_view kChannelClosedText = "channel closed";

// One answer to an invocation: a JSON value, bytes, or an error text.
struct InvokeError {
  std::string text;
  bool operator==(const InvokeError&) const = default;
};
using ReplyAnswer = std::variant<OrderedJson, std::vector<std::uint8_t>, InvokeError>;

// Forwards the first answer to `deliver` and ignores later ones; destroyed unanswered,
// it delivers InvokeError{"channel closed"}. Thread-safe.
class OnceReply final : public Reply {
 public:
  explicit OnceReply(std::function<void(ReplyAnswer)> deliver);
  ~OnceReply() override;
  OnceReply(const OnceReply&) = delete;
  OnceReply& operator=(const OnceReply&) = delete;

  void resolve(OrderedJson value) override;
  void resolve_bytes(std::vector<std::uint8_t> bytes) override;
  void reject(std::string text) override;
  bool answered() const { return answered_.load(); }

 private:
  void answer(ReplyAnswer answer);
  std::atomic<bool> answered_{false};
  std::function<void(ReplyAnswer)> deliver_;
};

// The marker key of a channel object in invocation arguments: {"__channel__": <id>}.
inline constexpr std::string_view kChannelMarker = "__channel__";

// Builds Invocation::channel for one call. `args` is the call's JSON arguments (null
// for a raw-body call); `open(id)` gives the channel with that page-side id. Reasons
// (the dispatcher wraps them in its "invalid args" text):
//   "command <c> missing required key <k>"              key absent or null
//   "command <c> expected a value for key <k> but the IPC call used a bytes payload"
//   "invalid type: <found>, expected a channel"          anything but a channel object
std::function<Result<std::shared_ptr<Channel>>(std::string_view)> channel_lookup(
    std::string command, std::shared_ptr<const Json> args, bool raw_body,
    std::function<std::shared_ptr<Channel>(std::uint64_t id)> open);

// A JSON value as an id: a non-negative integer (written or built), else nothing.
std::optional<std::uint64_t> json_id(const Json& value);

// The text a shell answers for a command nobody serves: "Command <name> not found".
std::string command_not_found_text(std::string_view name);

// The error of a window operation on a label that names no window: "window `<label>` not found".
std::string window_not_found_text(std::string_view label);

}  // namespace pexolan::webview
