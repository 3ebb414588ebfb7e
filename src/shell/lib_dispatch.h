// The command dispatcher: every named command of the web page enters here, is
// matched by its exact name against the fixed command table, and runs at once on the
// UI thread (synchronous commands) or as a task of the shared runtime (asynchronous).
#pragma once

#include "common/json_record.h"
#include "common/result.h"
#include "common/state_registry.h"
#include "platform/webview/shell.h"
#include "shell/app.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pexolan::shell {

using Bytes = std::vector<std::uint8_t>;

// What a command answers: a JSON value or raw bytes.
class CommandReply {
 public:
  CommandReply(Json value) : value_(OrderedJson(std::move(value))) {}  // NOLINT: a reply is a value
  CommandReply(OrderedJson value) : value_(std::move(value)) {}        // NOLINT: keys keep their order
  CommandReply(Bytes bytes) : value_(std::move(bytes)) {}             // NOLINT
  const OrderedJson* json() const { return std::get_if<OrderedJson>(&value_); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&value_); }
  // For the answer, which takes the value instead of copying it (a 4 MiB file range,
  // the base64 text of a 256 KiB one).
  OrderedJson* json() { return std::get_if<OrderedJson>(&value_); }
  Bytes* bytes() { return std::get_if<Bytes>(&value_); }

 private:
  std::variant<OrderedJson, Bytes> value_;
};

// A subsystem body's result as a command's answer.
template <class T>
Result<CommandReply> to_reply(Result<T> result) {
  if (!result) return result.error();
  return CommandReply(std::move(*result));
}

// Which windows a guarded command accepts, and its refusal text.
struct WindowGuard {
  enum class Accepts { Main, MainOrPip, StreamPointer };
  Accepts accepts;
  std::string_view refusal;
  bool allows(std::string_view label) const;
};

// One call being served: its parameters are taken through it, in declared order.
struct CommandSpec;

class CommandCall {
 public:
  CommandCall(AppHandle app, const CommandSpec& spec, webview::Invocation invocation);

  const std::string& name() const { return invocation_.command; }
  const AppHandle& app() const { return app_; }
  const std::string& window() const { return invocation_.window_label; }

  // A JSON argument by its camelCase key: missing, null (for required ones), of the
  // wrong type or out of range answers "invalid args `key` for command `name`: ...".
  template <class T>
  Result<T> arg(std::string_view key) const {
    auto node = member(key, true);
    if (!node) return node.error();
    T value{};
    if (auto r = decode_json(*node, value); !r) return invalid_args(key, r.error().text());
    return value;
  }

  // A missing member or null is no value.
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const {
    auto node = member(key, false);
    if (!node) return node.error();
    if (node->is_null()) return std::optional<T>{};
    T value{};
    if (auto r = decode_json(*node, value); !r) return invalid_args(key, r.error().text());
    return std::optional<T>(std::move(value));
  }

  // The command's window guard (if it has one): call after every argument was taken,
  // before anything changes.
  Result<void> require_window() const;

  // A process-wide state registered at start-up.
  template <class T>
  Result<std::reference_wrapper<T>> state() const {
    T* found = app_->states.template try_get<T>();
    if (found == nullptr) return fail("state not managed for the field `state` on command `" + name() + "`");
    return std::ref(*found);
  }

  Result<std::shared_ptr<webview::Channel>> channel(std::string_view key) const;

  // The whole request of a raw-body command.
  const std::optional<Bytes>& raw_body() const { return invocation_.raw_body; }
  const std::map<std::string, std::string>& headers() const { return invocation_.headers; }

  void answer(Result<CommandReply> result);

  // "invalid args `key` for command `name`: reason", for arguments a body decodes itself.
  Error invalid_args(std::string_view key, std::string_view reason) const;

 private:
  Result<JsonNode> member(std::string_view key, bool required) const;

  AppHandle app_;
  const CommandSpec* spec_;
  webview::Invocation invocation_;
};

// Ordered: asynchronous, but the tasks start on one strand in the order the
// invocations arrive, so bodies that never wait run one after another in that order.
// Blocking: asynchronous, for plain bodies that wait (on a worker thread, a hook
// thread, a driver): the body runs on the runtime's blocking pool, so that neither
// the UI thread nor a runtime worker waits with it; the calls of one command run one
// at a time, in the order they arrive (an "off" is never overtaken by the "on" before it).
enum class CommandKind { Sync, Async, Ordered, Blocking };

using SyncBody = std::function<Result<CommandReply>(CommandCall&)>;
using AsyncBody = std::function<boost::asio::awaitable<Result<CommandReply>>(CommandCall&)>;

struct CommandSpec {
  std::string_view name;
  CommandKind kind = CommandKind::Sync;
  std::optional<WindowGuard> guard;
  SyncBody sync;    // for synchronous and blocking commands, and for asynchronous ones whose body is plain
  AsyncBody async;  // for asynchronous commands whose body awaits
};

// The 143 commands.
std::span<const CommandSpec> command_table();
// The entry of `name` (exact, case-sensitive byte match), or nullptr.
const CommandSpec* find_command(std::string_view name);

// Routes one invocation. False when the name is unknown: the invocation is left
// untouched and the caller answers webview::command_not_found_text.
bool invoke_dispatch(const AppHandle& app, webview::Invocation& invocation);

// Stub body of a command whose subsystem is not part of this build: applies the
// command's window guard, then answers "<command> is not available in this build".
Result<CommandReply> not_available(CommandCall& call);

}  // namespace pexolan::shell
