/*
 * Runs a ChromiumShell for one test against a tiny built-in site and a handful of test commands.
 * The constructor wires the handlers and starts run() on a thread, which stores its result in
 * outcome_ under mutex_. Call start_failure() before working with a page, as it waits for the
 * shell to be running; finish() ends the loop, joins the thread and reads the result. Window
 * events go from the shell's handler into an EventLog, where the test thread can wait for them.
 */
#include "browser_fixture.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/webview/invocation_support.h"

namespace pexolan::testing {

using namespace pexolan::webview;

namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Test page</title>
<script src="/app.js"></script>
<script>window.inlineRan = true;</script>
</head><body>
<a id="external" href="https://example.org/docs?a=1" target="_blank">docs</a>
<a id="plain" href="https://example.org/plain">plain</a>
<a id="mail" href="mailto:help@example.org">mail</a>
<a id="local" href="/other.html" target="_blank">local</a>
<div id="drop" style="width:400px;height:300px">drop here</div>
</body></html>
)";

// The page loads this script before its inline one, so the violation listener is in place when the
// policy blocks the inline script. The block then shows as an entry in window.violations and a
// missing window.inlineRan.
constexpr std::string_view kApp = R"(window.appRan = true;
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.effectiveDirective));
window.seen = [];
)";

}  // namespace

AssetResolver test_assets() {
  return [](std::string_view path) -> std::optional<Asset> {
    if (path == "/index.html" || path == "/other.html") {
      return Asset{"text/html; charset=utf-8", bytes(kIndex), std::string(kTestPolicy)};
    }
    if (path == "/app.js") return Asset{"text/javascript", bytes(kApp), std::nullopt};
    return std::nullopt;
  };
}

WindowConfig test_window(std::string label, std::string url) {
  WindowConfig w;
  w.label = std::move(label);
  w.url = std::move(url);
  w.title = kMainTitle;
  w.width = 640;
  w.height = 480;
  w.x = 40;
  w.y = 30;
  w.decorations = false;
  w.background_color = "#111318";
  return w;
}

void EventLog::add(SeenEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

std::vector<SeenEvent> EventLog::all() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool EventLog::wait_for(const std::function<bool(const SeenEvent&)>& match, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate runs before the first wait, so an event logged earlier counts too. `match` is
  // called with the mutex held and must not call back into this log.
  return changed_.wait_for(lock, timeout, [&] { return std::any_of(events_.begin(), events_.end(), match); });
}

namespace {

// The plugin permissions of the tests: window destroy is refused everywhere, the
// pointer overlay may only listen.
Result<void> test_permissions(std::string_view label, std::string_view key) {
  const bool listen = key == "plugin:event|listen" || key == "plugin:event|unlisten";
  // A label such as "stream-pointer-1" passes for listen and unlisten and is refused for other
  // keys, while "main" is refused just for destroy.
  if (key == "plugin:window|destroy" || (label.starts_with("stream-pointer") && !listen)) {
    return fail(fmt::format("Command {} not allowed by ACL", key));
  }
  return ok();
}

void serve_test_command(Shell& shell, Invocation inv) {
  const std::string& cmd = inv.command;
  Reply& reply = *inv.reply;
  if (cmd == "echo") return reply.resolve({{"label", inv.window_label}, {"args", inv.args}});
  if (cmd == "blob") {
    std::vector<std::uint8_t> data(inv.args.value("n", 0));
    // The pattern repeats after 251 bytes, not 256: byte 250 is 250, byte 251 is 0 and byte 256 is
    // 5, so data shifted by a 256-byte block does not match.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    return reply.resolve_bytes(std::move(data));
  }
  if (cmd == "raw") {
    if (!inv.raw_body) return reply.reject("Expected binary file bytes");
    OrderedJson headers = OrderedJson::object();
    for (const auto& [k, v] : inv.headers) headers[k] = v;
    // An empty body has no last byte to read, so "last" is then -1, which no byte value can equal.
    return reply.resolve({{"size", inv.raw_body->size()},
                          {"last", inv.raw_body->empty() ? -1 : inv.raw_body->back()},
                          {"headers", headers}});
  }
  if (cmd == "emit_me") {
    auto emitted = shell.emit_to(inv.window_label, inv.args.value("event", ""), OrderedJson(inv.args["payload"]));
    return emitted ? reply.resolve(true) : reply.reject(emitted.error().text());
  }
  if (cmd == "subscribe") {
    auto channel = inv.channel("channel");
    if (!channel) return reply.reject(channel.error().text());
    (void)(*channel)->send({{"seq", 1}});
    (void)(*channel)->send_bytes({1, 2, 3});
    (void)(*channel)->send({{"seq", 2}});
    return reply.resolve(nullptr);
  }
  // Leaves without answering, so this copy of the reply goes away unanswered together with the
  // invocation.
  if (cmd == "drop_reply") return;
  reply.reject(command_not_found_text(cmd));
}

}  // namespace

RunningShell::RunningShell(Options options) {
  ChromiumOptions chromium;
  chromium.profile_dir = profile_ / "browser";
  chromium.mode = options.mode;
  chromium.display = options.display;
  shell_ = std::make_unique<ChromiumShell>(chromium, opener_);
  ChromiumShell& shell = *shell_;
  shell.set_command_handler([&shell](Invocation inv) { serve_test_command(shell, std::move(inv)); });
  shell.set_window_event_handler([this](const std::string& label, WindowEvent& event) {
    events_.add(SeenEvent{label, event.kind, event.x, event.y, event.width, event.height});
    // The event is logged before it is cancelled, so a prevented close request is seen as well.
    if (event.kind == WindowEventKind::CloseRequested && prevent_close_) event.prevent_close();
  });
  ShellConfig config;
  config.product_name = "Pexolan";
  config.identifier = "test.pexolan";
  config.windows = std::move(options.windows);
  config.assets = test_assets();
  config.plugin_permissions = test_permissions;
  thread_ = std::thread([this, config = std::move(config)] {
    auto outcome = shell_->run(config, [] {});
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
  });
}

std::optional<std::string> RunningShell::start_failure() {
  if (shell_->wait_until_running(std::chrono::seconds(30))) return std::nullopt;
  // Reached on a timeout or when run() ended early. outcome_ tells a run() that failed, whose own
  // text is returned, from one with no error to report.
  std::lock_guard lock(mutex_);
  if (outcome_ && !*outcome_) return outcome_->error().text();
  return std::string("the shell did not start in time");
}

Json RunningShell::eval(const std::string& label, const std::string& expression) {
  auto value = shell_->evaluate(label, expression);
  if (!value) return "error: " + value.error().text();
  return *value;
}

Result<int> RunningShell::finish() {
  shell_->exit(0);
  // The destructor calls finish() again after a test has done so. Joining a thread twice is an
  // error, so the second call skips the join and returns the stored outcome.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return outcome_ ? *outcome_ : Result<int>(fail("run() did not end"));
}

RunningShell::~RunningShell() { (void)finish(); }

}  // namespace pexolan::testing
