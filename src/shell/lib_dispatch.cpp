/*
 * Routes a command from the page to its function and sends the answer back. invoke_dispatch finds
 * the CommandSpec and wraps the invocation in a CommandCall, through which the function reads
 * arguments and checks its window. The kind of the command then decides where it runs: at once on
 * the caller's thread, in a queue per command on the blocking pool, on one shared strand, or as a
 * free task. The queues and the strand live in the application's state registry and are made on
 * first use.
 */
#include "shell/lib_dispatch.h"

#include "common/runtime.h"
#include "common/state_registry.h"

#include <fmt/format.h>

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <source_location>

namespace pexolan::shell {

namespace asio = boost::asio;

// For example, "pip-2" passes MainOrPip but "pip" does not, while "stream-pointer" passes with or
// without a suffix.
bool WindowGuard::allows(std::string_view label) const {
  switch (accepts) {
    case Accepts::Main:
      return label == "main";
    case Accepts::MainOrPip:
      return label == "main" || label.starts_with("pip-");
    case Accepts::StreamPointer:
      return label.starts_with("stream-pointer");
  }
  return false;
}

// Keeps a pointer to the spec, so the command table's entries must outlive the call.
CommandCall::CommandCall(AppHandle app, const CommandSpec& spec, webview::Invocation invocation)
    : app_(std::move(app)), spec_(&spec), invocation_(std::move(invocation)) {}

Error CommandCall::invalid_args(std::string_view key, std::string_view reason) const {
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, name(), reason));
}

Result<JsonNode> CommandCall::member(std::string_view key, bool required) const {
  // A bytes payload has no keys, so even an optional argument is an error here.
  if (invocation_.raw_body) {
    return invalid_args(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                         name(), key));
  }
  const Json& args = invocation_.args;
  // Arguments that are not an object count as having no keys. A key present with null is found and
  // yields a null node, unlike a missing required key.
  auto found = args.is_object() ? args.find(key) : args.end();
  if (found == args.end()) {
    if (!required) return JsonNode();
    return invalid_args(key, fmt::format("command {} missing required key {}", name(), key));
  }
  return json_node_from(*found);
}

// A command without a guard may be called from any window.
Result<void> CommandCall::require_window() const {
  if (spec_->guard && !spec_->guard->allows(window())) return fail(std::string(spec_->guard->refusal));
  return ok();
}

Result<std::shared_ptr<webview::Channel>> CommandCall::channel(std::string_view key) const {
  if (!invocation_.channel) return invalid_args(key, fmt::format("command {} missing required key {}", name(), key));
  auto found = invocation_.channel(key);
  if (!found) return invalid_args(key, found.error().text());
  return *found;
}

void CommandCall::answer(Result<CommandReply> result) {
  // Without a reply object the result is dropped silently.
  if (!invocation_.reply) return;
  if (!result) {
    invocation_.reply->reject(result.error().text());
  } else if (Bytes* bytes = result->bytes()) {
    invocation_.reply->resolve_bytes(std::move(*bytes));
  } else {
    invocation_.reply->resolve(std::move(*result->json()));
  }
}

Result<CommandReply> not_available(CommandCall& call) {
  // The guard goes first, so a refused window gets the refusal and not this message.
  if (auto guard = call.require_window(); !guard) return guard.error();
  return fail(call.name() + " is not available in this build");
}

namespace {

// The one strand of the application's ordered commands.
struct OrderedCommandStrand {
  explicit OrderedCommandStrand(Runtime& runtime) : strand(asio::make_strand(runtime.executor())) {}
  asio::strand<Runtime::Executor> strand;
};

asio::strand<Runtime::Executor> ordered_strand(const AppHandle& app) {
  if (auto* found = app->states.try_get<OrderedCommandStrand>()) return found->strand;
  app->states.manage(std::make_shared<OrderedCommandStrand>(app->runtime));
  // Read back from the registry, so the caller uses the strand that is managed there.
  return app->states.get<OrderedCommandStrand>().strand;
}

// The calls of blocking commands waiting for their turn. A command has an entry while
// one of its calls runs; later calls of it wait in the entry.
struct BlockingCommandQueues {
  std::mutex mutex;
  // The keys are views of the names in the command table and rely on that text staying alive.
  std::map<std::string_view, std::deque<std::shared_ptr<CommandCall>>> waiting;
};

BlockingCommandQueues& blocking_queues(const AppHandle& app) {
  if (auto* found = app->states.try_get<BlockingCommandQueues>()) return *found;
  app->states.manage(std::make_shared<BlockingCommandQueues>());
  return app->states.get<BlockingCommandQueues>();
}

// Serves the calls of one blocking command, one after another on the blocking pool,
// until none is left.
asio::awaitable<void> run_blocking_in_turn(AppHandle app, BlockingCommandQueues& queues, const CommandSpec* spec) {
  while (true) {
    std::shared_ptr<CommandCall> call;
    {
      // The empty test and the erase share one lock with the push in invoke_dispatch. Otherwise a
      // call could be added to an entry about to vanish, and nobody would serve it. The lock ends
      // before the co_await.
      std::lock_guard lock(queues.mutex);
      auto entry = queues.waiting.find(spec->name);
      if (entry->second.empty()) {
        queues.waiting.erase(entry);
        break;
      }
      call = std::move(entry->second.front());
      entry->second.pop_front();
    }
    auto work = [call, spec] { return spec->sync(*call); };
    Result<CommandReply> reply = fail(call->name() + " ended without an answer");
    try {
      reply = co_await app->runtime.spawn_blocking(work);
    } catch (const std::exception& e) {
      // An exception becomes this call's error, and the loop goes on to serve those still waiting.
      reply = fail(e.what());
    }
    call->answer(std::move(reply));
  }
}

// Owning the call by shared pointer keeps it valid while the command is suspended.
asio::awaitable<void> run_task(std::shared_ptr<CommandCall> call, const CommandSpec* spec) {
  if (spec->async) {
    call->answer(co_await spec->async(*call));
  } else {
    call->answer(spec->sync(*call));
  }
}

}  // namespace

const CommandSpec* find_command(std::string_view name) {
  auto table = command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& spec) { return spec.name == name; });
  return it == table.end() ? nullptr : &*it;
}

// Returns false for an unknown command and leaves the invocation untouched; otherwise the
// invocation has been moved from.
bool invoke_dispatch(const AppHandle& app, webview::Invocation& invocation) {
  const CommandSpec* spec = find_command(invocation.command);
  if (spec == nullptr) return false;
  if (spec->kind == CommandKind::Sync) {
    CommandCall call(app, *spec, std::move(invocation));
    call.answer(spec->sync(call));
    return true;
  }
  auto call = std::make_shared<CommandCall>(app, *spec, std::move(invocation));
  if (spec->kind == CommandKind::Blocking) {
    BlockingCommandQueues& queues = blocking_queues(app);
    bool first = false;
    {
      std::lock_guard lock(queues.mutex);
      auto [entry, made] = queues.waiting.try_emplace(spec->name);
      entry->second.push_back(std::move(call));
      // Calls A and B of one command: A makes the entry and starts the server, B finds the entry
      // and just waits in it. Once the queue is empty the entry is erased, and the next call
      // starts a new server.
      first = made;
    }
    if (first) app->runtime.spawn(run_blocking_in_turn(app, queues, spec));
    return true;
  }
  if (spec->kind == CommandKind::Ordered) {
    // The strand starts these in the order they arrive. A sync body runs to its end before the
    // next begins; an async one may let the next start where it suspends.
    asio::co_spawn(ordered_strand(app), run_task(std::move(call), spec), [](std::exception_ptr escaped) {
      if (escaped) report_escaped_exception(escaped, std::source_location::current());
    });
    return true;
  }
  app->runtime.spawn(run_task(std::move(call), spec));
  return true;
}

}  // namespace pexolan::shell
