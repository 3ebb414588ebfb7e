/*
 * Funnels the ways of answering a call into one delivery, and finds channel objects in a call's
 * arguments. The resolve and reject methods and the destructor all end in answer(), where an
 * atomic flag picks the one that counts. The closure from channel_lookup checks payload kind, key
 * and marker in that order before json_id yields the number passed to `open`.
 */
#include "platform/webview/invocation_support.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "common/json_record.h"

namespace pexolan::webview {

OnceReply::OnceReply(std::function<void(ReplyAnswer)> deliver) : deliver_(std::move(deliver)) {}

OnceReply::~OnceReply() { answer(InvokeError{std::string(kChannelClosedText)}); }

void OnceReply::resolve(OrderedJson value) { answer(std::move(value)); }

void OnceReply::resolve_bytes(std::vector<std::uint8_t> bytes) { answer(std::move(bytes)); }

void OnceReply::reject(std::string text) { answer(InvokeError{std::move(text)}); }

void OnceReply::answer(ReplyAnswer answer) {
  // exchange returns the old value, so of two threads racing here exactly one sees false and goes
  // on; a separate load and store could let both through.
  if (answered_.exchange(true)) return;
  if (deliver_) deliver_(std::move(answer));
}

std::function<Result<std::shared_ptr<Channel>>(std::string_view)> channel_lookup(
    std::string command, std::shared_ptr<const Json> args, bool raw_body,
    std::function<std::shared_ptr<Channel>(std::uint64_t id)> open) {
  return [command = std::move(command), args = std::move(args), raw_body,
          open = std::move(open)](std::string_view key) -> Result<std::shared_ptr<Channel>> {
    if (raw_body) {
      return fail(
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key));
    }
    const Json* value = nullptr;
    if (args && args->is_object()) {
      auto found = args->find(std::string(key));
      if (found != args->end()) value = &*found;
    }
    if (value == nullptr || value->is_null()) {
      return fail(fmt::format("command {} missing required key {}", command, key));
    }
    // The marker must be the sole key: {"__channel__": 7} opens 7, while an id of -1 or a second
    // key falls through to the type error.
    if (value->is_object() && value->size() == 1) {
      auto id = value->find(std::string(kChannelMarker));
      if (id != value->end()) {
        if (auto number = json_id(*id)) return open(*number);
      }
    }
    return fail(json_invalid_type(json_node_from(*value), "a channel").text());
  };
}

std::optional<std::uint64_t> json_id(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A value built from a signed C++ integer keeps its signed type even when positive, so it needs
  // this second test.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string window_not_found_text(std::string_view label) { return fmt::format("window `{}` not found", label); }

}  // namespace pexolan::webview
