// The application handle: shared references to the shell's internals, cheap to copy,
// handed to every task, thread and callback that needs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pexolan {
class Runtime;
class StateRegistry;
}  // namespace pexolan
namespace pexolan::webview {
class Shell;
}
namespace pexolan::win {
class AdapterList;
class ProcessLauncher;
class Registry;
}

namespace pexolan::shell {

struct AppContext {
  webview::Shell& shell;
  Runtime& runtime;
  StateRegistry& states;
  win::ProcessLauncher& launcher;
  win::Registry& registry;
  std::shared_ptr<const win::AdapterList> adapters;  // the machine's network interfaces
  std::vector<std::string> args;  // the process's arguments, program name first
  // The configuration's default window icon (PNG), also the tray's image; may be empty.
  std::vector<std::uint8_t> default_window_icon_png = {};
};

using AppHandle = std::shared_ptr<const AppContext>;

}  // namespace pexolan::shell
