/*
 * Builds the machine the application runs on and fills the registry in which commands look up
 * their states. make_app_machine settles the audio first and then the desktop, and falls back to a
 * simulated desktop when no X display can back the machine and none was demanded.
 * register_app_states then shares that one machine among capture, remote control and the
 * clipboard. Remote control reaches the running captures through callbacks on the capture table,
 * so the table is made before it.
 */
#include "shell/lib_app_states.h"

#include "capture/screen_sources.h"
#include "common/log.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "files/chat_file_direct.h"
#include "files/chat_files.h"
#include "lan/interface_stun.h"
#include "lan/lan_signaling.h"
#include "lan/upnp.h"
#include "native_video/native_rtc.h"
#include "platform/webview/shell.h"
#include "platform/win/desktop/x_desktop.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/pulse_audio.h"
#include "platform/win/system/environment.h"
#include "platform/win/system/adapters.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/logical_drives.h"
#include "remote_control/clipboard_sync.h"
#include "remote_control/remote_control.h"
#include "system/update_server.h"
#include "system/windows_service_power.h"
#include "tunnels/port_tunnel.h"
#include "vault/pexolan_host.h"

#include <fmt/format.h>

namespace pexolan::shell {

namespace {

// Puts the sound server behind the machine's audio as PEXOLAN_AUDIO says, and says
// in the session log which audio runs.
Result<void> choose_app_audio(win::Machine& machine) {
  // A value that audio_choice rejects ends here as an error, which make_app_machine passes on, so
  // no machine is returned for it.
  auto choice = win::audio_choice(win::env_var(win::kAudioVariable));
  if (!choice) return choice.error();
  if (*choice == win::AudioChoice::Simulated) {
    log_line(LogLevel::Info, "startup", "Audio: the simulated endpoint (PEXOLAN_AUDIO=simulated)");
    return ok();
  }
  auto backed = win::back_with_pulse_server(machine, "");
  if (backed) {
    log_line(LogLevel::Info, "startup", "Audio: the sound server " + *backed);
    return ok();
  }
  // The same failure has two outcomes: with PEXOLAN_AUDIO=pulse it is an error, otherwise the
  // machine keeps its simulated endpoint and the log gives the reason.
  if (*choice == win::AudioChoice::Pulse) return fail("PEXOLAN_AUDIO=pulse needs a sound server: " + backed.error().text());
  log_line(LogLevel::Info, "startup", "Audio: the simulated endpoint (no sound server: " + backed.error().text() + ")");
  return ok();
}

}  // namespace

Result<std::shared_ptr<win::Machine>> make_app_machine() {
  auto choice = win::desktop_choice(win::env_var(win::kDesktopVariable));
  if (!choice) return choice.error();
  auto machine = std::make_shared<win::Machine>();
  // Audio is settled before any desktop work, so an audio error returns without an X server having
  // been tried.
  if (auto audio = choose_app_audio(*machine); !audio) return audio.error();
  // An unset DISPLAY and an empty one both become the empty string, and both count as no display
  // below.
  const std::string display = win::env_var("DISPLAY").value_or("");
  auto backing = [](std::string_view what, std::string_view why) {
    log_line(LogLevel::Info, "startup", fmt::format("Desktop: {} ({})", what, why));
  };
  // The reason logged with the simulated desktop. This text holds for an explicit choice; the
  // automatic choice overwrites it on each path that ends at the simulated monitor.
  std::string why_simulated = "PEXOLAN_DESKTOP=simulated";
  // An explicit x11 never falls back: a missing display or a server that cannot back the machine
  // is an error.
  if (*choice == win::DesktopChoice::X11) {
    if (display.empty()) return fail("PEXOLAN_DESKTOP=x11 needs an X display, and DISPLAY is not set");
    if (auto backed = win::back_with_x_server(*machine, display); !backed) {
      return fail("PEXOLAN_DESKTOP=x11 needs an X display: " + backed.error().text());
    }
    backing("the X server at " + display, "PEXOLAN_DESKTOP=x11");
    return machine;
  }
  // The automatic choice treats the same two failures as reasons, not errors. With DISPLAY unset,
  // the log reads "Desktop: the simulated machine (no X display: DISPLAY is not set)".
  if (*choice == win::DesktopChoice::Automatic) {
    if (display.empty()) {
      why_simulated = "no X display: DISPLAY is not set";
    } else if (auto backed = win::back_with_x_server(*machine, display); !backed) {
      why_simulated = "the X display " + display + " cannot back it: " + backed.error().text();
    } else {
      backing("the X server at " + display, "the display of this session");
      return machine;
    }
  }
  // Reached only when no X server backs the machine, since both X11 successes have returned by
  // now; the added monitor is therefore the simulated desktop's own.
  win::MonitorSettings simulated;
  simulated.rect = {0, 0, 1920, 1080};
  simulated.primary = true;
  simulated.friendly_name = "Pexolan Display";
  machine->add_monitor(simulated);
  backing("the simulated machine", why_simulated);
  return machine;
}

void register_app_states(StateRegistry& states, Runtime& runtime, webview::Shell& events,
                         std::shared_ptr<win::Machine> machine, std::shared_ptr<const win::AdapterList> adapters) {
  // Commands ask for a state by its type, so the process runner and the logical drives below are
  // converted to base class pointers before they are registered.
  states.manage(machine);
  // sc, PowerShell, shutdown and netsh are refused on this system: there is no service
  // manager or per-program firewall to act on, and no power action may reach the machine.
  states.manage(std::shared_ptr<win::ProcessRunner>(std::make_shared<win::SystemRunner>()));
  states.manage(std::make_shared<system::ScheduledPowerAction>());
  states.manage(std::make_shared<system::UpdateServerSlot>());
  capture::CaptureSessionTableOptions capture_options;
  capture_options.machine = machine;
  // Kept in a local as well, because three remote control callbacks below capture it. Each holds a
  // shared pointer, so the table lives at least as long as they do.
  auto capture_table = std::make_shared<capture::CaptureSessionTable>(std::move(capture_options));
  states.manage(capture_table);

  states.manage(std::make_shared<files::ChatFileState>());
  // No drive letters on this system: the file manager starts from the personal folders.
  states.manage(std::shared_ptr<win::LogicalDrives>(std::make_shared<win::SystemLogicalDrives>()));
  states.manage(std::make_shared<files::DirectFileState>());
  lan::LanSignalingConfig lan_config;
  lan_config.adapters = std::move(adapters);
  // The shell is captured by reference, with no share in its lifetime. The result of emit_all is
  // dropped, so the signaling state does not learn of a failed delivery.
  lan_config.events = [&events](const std::string& event, const Json& payload) { (void)events.emit_all(event, payload); };
  states.manage(std::make_shared<lan::LanSignalingState>(runtime, std::move(lan_config)));
  states.manage(std::make_shared<lan::InterfaceStunState>());
  states.manage(std::make_shared<tunnels::TunnelState>());
  states.manage(std::make_shared<tunnels::PayloadState>());
  states.manage(std::make_shared<lan::UpnpState>());
  remote_control::RemoteControlOptions remote_options;
  remote_options.machine = machine;
  // The source a capture session streams, for mapping remote pointer positions.
  remote_options.session_source = [capture_table](std::string_view session_id) -> std::optional<std::string> {
    // A failed lock and an unknown session both answer nullopt, so the caller cannot tell them
    // apart. `sessions` stays in scope until the return value is built, so source_id is read while
    // the lock is held.
    auto sessions = capture_table->lock();
    if (!sessions) return std::nullopt;
    auto found = (*sessions)->find(session_id);
    if (found == (*sessions)->end()) return std::nullopt;
    return found->second.state->source_id;
  };
  remote_options.streamed_source = [capture_table](const std::optional<std::string>& preferred)
      -> std::optional<remote_control::StreamedSource> {
    auto found = capture::find_streamed_capture_source(*capture_table, preferred);
    if (!found) return std::nullopt;
    return remote_control::StreamedSource{found->session_id, found->source_id, found->pointer_in_video};
  };
  remote_options.refresh_capture_cursor_modes = [capture_table] { capture::refresh_capture_cursor_modes(*capture_table); };
  states.manage(std::make_shared<remote_control::RemoteControl>(std::move(remote_options)));
  remote_control::ClipboardSyncOptions clipboard_options;
  clipboard_options.machine = machine;
  states.manage(std::make_shared<remote_control::ClipboardSync>(std::move(clipboard_options)));
  states.manage(std::make_shared<native_video::NativeRouteTable>(runtime));
  states.manage(std::make_shared<vault::PasswordExchanges>());
}

}  // namespace pexolan::shell
