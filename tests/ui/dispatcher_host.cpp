// The application's commands for page tests, without a browser of its own: the
// process-wide states registered as the start-up registers them, a FakeShell with
// the dispatcher as its command handler, and JSON lines on standard input and
// output. The page's test shell forwards the commands a test names to it.
//
//   dispatcher_host <work-folder>
//
// In:  {"id": <number>, "window": "main", "command": "<name>", "args": {...}}
// Out: {"ready": true} once, then {"id": n, "result": <json>} or {"id": n, "error":
//      "<text>"} per call, and {"event": "<name>", "label": <window or null>,
//      "payload": <json>} per emitted event. Ends at the end of its input.
//      {"id": n, "repaint": <monitor index>, "rgb": [r, g, b]} fills that simulated
//      monitor with one colour (new content for a capture) and answers {"id": n,
//      "result": true}, or false for a monitor that does not exist.
//      {"id": n, "sentInput": true} answers every SendInput record the simulated
//      machine still keeps, oldest first, as {"type", "vk", "scan", "flags", "dx",
//      "dy", "mouseData"}.
#include <cstdio>

#include "common/runtime.h"
#include "common/state_registry.h"
#include "platform/webview/fake_shell.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/adapters.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/registry.h"
#include "shell/app.h"
#include "shell/lib_app_states.h"
#include "shell/lib_dispatch.h"
#include "machine_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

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

OrderedJson answer_line(const Json& id, const webview::ReplyAnswer& answer) {
  OrderedJson line;
  line["id"] = id;
  if (const auto* json = std::get_if<OrderedJson>(&answer)) {
    line["result"] = *json;
  } else if (const auto* error = std::get_if<webview::InvokeError>(&answer)) {
    line["error"] = error->text;
  } else {
    line["error"] = "binary replies are not forwarded";
  }
  return line;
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
  if (argc != 2) {
    std::fprintf(stderr, "usage: dispatcher_host <work-folder>\n");
    return 2;
  }
  const std::filesystem::path work = argv[1];
  std::filesystem::create_directories(work);

  static LineWriter out;  // outlives every thread that may still answer
  Runtime runtime{2, 2};
  StateRegistry states;
  webview::FakeShell shell;
  win::RecordingLauncher launcher;
  win::Registry registry{work / "registry.json"};
  auto adapters = std::make_shared<win::SystemAdapterList>();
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
  out.write(OrderedJson{{"ready", true}});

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
    Json args = request.contains("args") && !request["args"].is_null() ? request["args"] : Json::object();
    shell.invoke_then(std::move(window), request["command"].get<std::string>(), std::move(args),
                      [id](webview::ReplyAnswer answer) { out.write(answer_line(id, answer)); });
  }

  shell.exit(0);
  ui.join();
  // No task may run while the states are destroyed.
  runtime.stop();
  return 0;
}
