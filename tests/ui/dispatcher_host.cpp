// The application's commands for page tests, without a browser of its own: the
// process-wide states registered as the start-up registers them, a FakeShell with
// the dispatcher as its command handler, and JSON lines on standard input and
// output. The page's test shell forwards the commands a test names to it.
//
//   dispatcher_host <work-folder> [--lan-discovery]
//
// With --lan-discovery it also listens for LAN announcements as the application does
// at start-up (its peers: `get_lan_discovered_peers`, event "pexolan://lan-peers").
//
// In:  {"id": <number>, "window": "main", "command": "<name>", "args": {...}}
//      A raw-body command (`write_chat_download_bytes`, `receive_tunnel_payload`)
//      comes as {"id", "window", "command", "body": "<base64>", "headers": {name:
//      text}} in place of "args": the body and headers the shell's binary frame
//      carries, header names lower-cased as the shell's page script sends them.
// Out: {"ready": true} once, then {"id": n, "result": <json>}, {"id": n, "bytes":
//      "<base64>"} (a binary reply) or {"id": n, "error": "<text>"} per call, and
//      {"event": "<name>", "label": <window or null>, "payload": <json>} per emitted
//      event. At the end of its input it waits (at most 10 s) for the answers still
//      owed, then ends.
//      {"id": n, "repaint": <monitor index>, "rgb": [r, g, b]} fills that simulated
//      monitor with one colour (new content for a capture) and answers {"id": n,
//      "result": true}, or false for a monitor that does not exist.
//      {"id": n, "sentInput": true} answers every SendInput record the simulated
//      machine still keeps, oldest first, as {"type", "vk", "scan", "flags", "dx",
//      "dy", "mouseData"}.
#include <cstdio>
#include <cstdlib>

#include "common/encoding.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "fake_shell.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/adapters.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/registry.h"
#include "shell/app.h"
#include "shell/lib_app_states.h"
#include "shell/lib_dispatch.h"
#include "lan/lan_discovery.h"
#include "machine_json.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace pexolan;

// One line at a time on standard output, from any thread.
class LineWriter {
 public:
  void write(const OrderedJson& line) {
    const std::string text = line.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// The invocations whose answers are still owed.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    idle_.notify_all();
  }
  bool wait_idle(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

OrderedJson answer_line(const Json& id, const webview::ReplyAnswer& answer) {
  OrderedJson line;
  line["id"] = id;
  if (const auto* json = std::get_if<OrderedJson>(&answer)) {
    line["result"] = *json;
  } else if (const auto* error = std::get_if<webview::InvokeError>(&answer)) {
    line["error"] = error->text;
  } else if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&answer)) {
    line["bytes"] = base64_encode(std::span<const std::uint8_t>(*bytes));
  }
  return line;
}

// The headers of a raw-body request: an object of texts, names lower-cased; nullopt
// when it is anything else.
std::optional<std::map<std::string, std::string>> raw_headers(const Json& request) {
  std::map<std::string, std::string> headers;
  if (!request.contains("headers") || request["headers"].is_null()) return headers;
  if (!request["headers"].is_object()) return std::nullopt;
  for (const auto& [name, value] : request["headers"].items()) {
    if (!value.is_string()) return std::nullopt;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[lower] = value.get<std::string>();
  }
  return headers;
}

// Fills monitor `repaint` (an index into the machine's monitors) with `rgb`.
bool repaint(win::Machine& machine, const Json& request) {
  const Json& index = request["repaint"];
  const Json rgb = request.value("rgb", Json::array({0, 0, 0}));
  if (!index.is_number_unsigned() || !rgb.is_array() || rgb.size() != 3) return false;
  win::Rgba colour;
  std::uint8_t* parts[] = {&colour.r, &colour.g, &colour.b};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!rgb[i].is_number_unsigned() || rgb[i].get<unsigned>() > 255) return false;
    *parts[i] = static_cast<std::uint8_t>(rgb[i].get<unsigned>());
  }
  const auto monitors = machine.monitors();
  const auto at = index.get<std::size_t>();
  if (at >= monitors.size()) return false;
  return machine.fill_monitor(monitors[at].handle, colour);
}

}  // namespace

int main(int argc, char** argv) {
  const bool lan_discovery = argc == 3 && std::string_view(argv[2]) == "--lan-discovery";
  if (argc != 2 && !lan_discovery) {
    std::fprintf(stderr, "usage: dispatcher_host <work-folder> [--lan-discovery]\n");
    return 2;
  }
  const std::filesystem::path work = argv[1];
  // Lines of raw bodies are long: standard input is read through its own buffer, not
  // a character at a time in step with C's stdio (output goes through fwrite only).
  std::ios::sync_with_stdio(false);
  std::filesystem::create_directories(work);

  static LineWriter out;  // outlives every thread that may still answer
  Runtime runtime{2, 2};
  StateRegistry states;
  webview::FakeShell shell;
  win::RecordingLauncher launcher;
  win::Registry registry{work / "registry.json"};
  auto adapters = std::make_shared<win::SystemAdapterList>();
  // The page tests script the simulated machine, its sound included: a sound server
  // of the machine this runs on stays out unless the caller chooses it.
  ::setenv("PEXOLAN_AUDIO", "simulated", 0);
  auto made_machine = shell::make_app_machine();
  if (!made_machine) {
    std::fprintf(stderr, "%s\n", made_machine.error().text().c_str());
    return 1;
  }
  std::shared_ptr<win::Machine> machine = std::move(*made_machine);
  shell::register_app_states(states, runtime, shell, machine, adapters);

  auto app = std::make_shared<const shell::AppContext>(
      shell::AppContext{shell, runtime, states, launcher, registry, adapters, {"pexolan"}});
  shell.set_command_handler([app](webview::Invocation invocation) {
    if (!shell::invoke_dispatch(app, invocation)) {
      invocation.reply->reject(webview::command_not_found_text(invocation.command));
    }
  });
  shell.set_event_observer([](const webview::EmittedEvent& event) {
    OrderedJson line;
    line["event"] = event.event;
    line["label"] = event.label ? OrderedJson(*event.label) : OrderedJson(nullptr);
    line["payload"] = event.payload;
    out.write(line);
  });

  webview::ShellConfig config;
  webview::WindowConfig main_window;
  main_window.label = "main";
  main_window.title = "Pexolan - Acesso Remoto";
  config.windows.push_back(main_window);
  std::thread ui([&shell, config] { (void)shell.run(config, [] {}); });
  if (!shell.wait_until_running()) {
    std::fprintf(stderr, "the shell did not start\n");
    shell.exit(1);
    ui.join();
    return 1;
  }
  if (lan_discovery) {
    lan::start_lan_discovery(
        [&shell](std::string_view event, const OrderedJson& payload) { (void)shell.emit_to("main", event, payload); });
  }
  out.write(OrderedJson{{"ready", true}});
  static Outstanding owed;  // like `out`: answered from other threads

  for (std::string text; std::getline(std::cin, text);) {
    if (text.empty()) continue;
    Json request = Json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.is_object() ||
        ((!request.contains("command") || !request["command"].is_string()) && !request.contains("repaint") &&
         !request.contains("sentInput"))) {
      out.write(OrderedJson{{"id", request.is_object() && request.contains("id") ? request["id"] : Json()},
                            {"error", "invalid request"}});
      continue;
    }
    Json id = request.value("id", Json());
    if (request.contains("repaint")) {
      out.write(OrderedJson{{"id", id}, {"result", repaint(*machine, request)}});
      continue;
    }
    if (request.contains("sentInput")) {
      out.write(OrderedJson{{"id", id}, {"result", testing::sent_input_json(*machine)}});
      continue;
    }
    std::string window = request.contains("window") && request["window"].is_string() ? request["window"].get<std::string>()
                                                                                      : std::string("main");
    if (request.contains("body")) {
      auto headers = raw_headers(request);
      auto body = request["body"].is_string() ? base64_decode(request["body"].get<std::string>())
                                              : Result<std::vector<std::uint8_t>>(fail("not a text"));
      if (!headers || !body) {
        out.write(OrderedJson{{"id", id}, {"error", "invalid request"}});
        continue;
      }
      owed.add();
      shell.invoke_bytes_then(std::move(window), request["command"].get<std::string>(), std::move(*body),
                              std::move(*headers), [id](webview::ReplyAnswer answer) {
                                out.write(answer_line(id, answer));
                                owed.done();
                              });
      continue;
    }
    Json args = request.contains("args") && !request["args"].is_null() ? request["args"] : Json::object();
    owed.add();
    shell.invoke_then(std::move(window), request["command"].get<std::string>(), std::move(args),
                      [id](webview::ReplyAnswer answer) {
                        out.write(answer_line(id, answer));
                        owed.done();
                      });
  }
  if (!owed.wait_idle(std::chrono::seconds(10))) std::fprintf(stderr, "answers still owed at the end of the input\n");
  // Its events go to the shell, which ends below.
  if (lan_discovery) lan::process_lan_discovery().stop();

  shell.exit(0);
  ui.join();
  // No task may run while the states are destroyed.
  runtime.stop();
  return 0;
}
