// The application for end-to-end runs: the shipped program's roles and start-up, with
// the controls of e2e_control.h served once the states exist. Never shipped.
//
// The socket is $PEXOLAN_E2E_CONTROL, else "pexolan-e2e.sock" in $XDG_RUNTIME_DIR
// (each instance runs with a private runtime folder of its own).
#include "capture/screen_sources.h"
#include "common/panic.h"
#include "common/state_registry.h"
#include "e2e_control.h"
#include "platform/win/desktop/message_box.h"
#include "platform/win/system/environment.h"
#include "platform/win/system/gamepad_bus.h"
#include "platform/win/system/job_object.h"
#include "remote_control/remote_control_state.h"
#include "shell/lib_entry.h"
#include "shell/lib_startup.h"
#include "shell/privacy_screen.h"

#include <cstdio>
#include <memory>
#include <optional>

namespace {

using namespace pexolan;

std::shared_ptr<void> start_controls(const shell::AppHandle& app) {
  std::filesystem::path socket;
  if (auto named = win::env_var("PEXOLAN_E2E_CONTROL")) {
    socket = *named;
  } else if (auto runtime = win::env_var("XDG_RUNTIME_DIR")) {
    socket = std::filesystem::path(*runtime) / "pexolan-e2e.sock";
  } else {
    std::fprintf(stderr, "pexolan_e2e: no XDG_RUNTIME_DIR for the control socket\n");
    return nullptr;
  }
  testing::E2eControlOptions options;
  // The registry holds the machine until after the shell's run, when the controls are gone.
  options.machine = app->states.try_get<win::Machine>();
  options.socket_path = socket;
  options.capture_sessions = [app] {
    std::vector<std::string> ids;
    auto* table = app->states.try_get<capture::CaptureSessionTable>();
    if (!table) return ids;
    auto sessions = table->lock();
    if (!sessions) return ids;
    for (const auto& [id, session] : **sessions) ids.push_back(id);
    return ids;
  };
  options.capture_token = [app](const std::string& id) -> std::optional<std::string> {
    auto* table = app->states.try_get<capture::CaptureSessionTable>();
    if (!table) return std::nullopt;
    auto sessions = table->lock();
    if (!sessions) return std::nullopt;
    auto found = (**sessions).find(id);
    if (found == (**sessions).end()) return std::nullopt;
    return found->second.state->feedback->feedback_token;
  };
  options.remote_control_active = [app] {
    auto* remote = app->states.try_get<remote_control::RemoteControl>();
    return remote != nullptr && remote->remote_control_active.load();
  };
  options.gamepad_targets = [app]() -> std::vector<win::BusTargetInfo> {
    auto* remote = app->states.try_get<remote_control::RemoteControl>();
    if (remote == nullptr || !remote->options().gamepad_bus) return {};
    return remote->options().gamepad_bus->targets();
  };
  // Blocks on the shell's UI step: the controls' thread is not the UI thread.
  options.curtain = [app](bool on) { return shell::process_privacy_curtain().set(app->shell, on); };
  auto control = testing::E2eControl::start(std::move(options));
  if (!control) {
    std::fprintf(stderr, "pexolan_e2e: %s\n", control.error().text().c_str());
    return nullptr;
  }
  return std::shared_ptr<testing::E2eControl>(std::move(*control));
}

}  // namespace

int main(int argc, char** argv) {
  if (auto keeper = win::run_job_keeper_mode(argc, argv)) return *keeper;
  shell::Args args(argv, argv + argc);
  win::StderrMessageBox message_box;
  shell::Roles roles = shell::default_roles();
  roles.run_app = [](const shell::Args& app_args) { return shell::run_app(app_args, start_controls); };
  return run_main_thread([&] { return shell::app_main(args, roles, message_box); });
}
