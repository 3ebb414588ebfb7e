// The remote-control commands through the dispatcher: argument errors, window
// guards, JSON answers and events on the shell.
#include "app_fixture.h"

#include "platform/win/machine/machine.h"
#include "remote_control/remote_control.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace pexolan;
using pexolan::testing::AppFixture;
using pexolan::testing::error_of;
using pexolan::testing::ordered_json_of;

namespace {

// Calls the remote control commands by window label, command name and JSON arguments, and compares
// answers and error texts exactly. The fixture places a RemoteControl on a simulated machine with
// one 1920 x 1080 monitor into the application's states, where the commands find it, and answers
// screen:0 as the source for every session id. What the tests pin down is mainly the order of
// checks: arguments, then the label of the calling window, then the native window, which this
// shell does not have. A wrong order would show as a different error text.
struct RemoteApp : AppFixture {
  // The fixture keeps its own share, because the options are moved into the RemoteControl and the
  // tests still script the machine and read its sent input.
  std::shared_ptr<win::Machine> machine = std::make_shared<win::Machine>(medium_integrity());
  static win::MachineOptions medium_integrity() {
    win::MachineOptions options;
    options.process_integrity = 0x2000;  // not elevated, whoever runs the tests
    return options;
  }
  RemoteApp() {
    win::MonitorSettings display;
    display.rect = win::Rect::from_size(0, 0, 1920, 1080);
    machine->add_monitor(display);
    remote_control::RemoteControlOptions options;
    options.machine = machine;
    options.refresh_capture_cursor_modes = [] {};
    options.session_source = [](std::string_view) { return std::optional<std::string>("screen:0"); };
    // Lookup is by type, so the object has to be managed before the first command is called.
    states.manage(std::make_shared<remote_control::RemoteControl>(std::move(options)));
  }
  // A destructor body runs before members and the base are destroyed, so the shutdown still finds
  // the machine and the states alive.
  ~RemoteApp() { remote_control::shutdown_remote_control(states.get<remote_control::RemoteControl>()); }
};

TEST(RemoteControlDispatch, EventErrorsNameTheArgumentBeforeTheWindowIsChecked) {
  RemoteApp f;
  // Both the window and the event are wrong here. The answer names the event, which shows that it
  // is parsed before the label is judged.
  EXPECT_EQ(error_of(f.call("pip-1", "apply_remote_control_input", {{"controllerId", "c"}, {"event", {{"x", 1}}}})),
            "invalid args `event` for command `apply_remote_control_input`: missing field `kind`");
  EXPECT_EQ(error_of(f.call("main", "apply_remote_control_input", {{"controllerId", "c"}, {"event", nullptr}})),
            "invalid args `event` for command `apply_remote_control_input`: invalid type: null, expected internally "
            "tagged enum RemoteInputEvent");
  // An event may also be an array with its tag first. This one parses, so the call gets as far as
  // the window check and fails there.
  EXPECT_EQ(error_of(f.call("pip-1", "apply_remote_control_input", {{"controllerId", "c"}, {"event", {"releaseAll"}}})),
            "Only the main window can apply remote control input");
  EXPECT_EQ(error_of(f.call("main", "set_remote_control_active")),
            "invalid args `active` for command `set_remote_control_active`: command set_remote_control_active missing "
            "required key active");
}

TEST(RemoteControlDispatch, ADriveFromTheMainWindow) {
  RemoteApp f;
  // Input before activation is no error: the command answers normally with accepted false.
  EXPECT_EQ(ordered_json_of(f.call("main", "apply_remote_control_input",
                                   {{"controllerId", "c"}, {"event", {{"kind", "key"}, {"code", "KeyA"}, {"key", "a"}, {"down", true}}}}))
                .dump(),
            R"({"accepted":false,"hostBusy":false,"elevationBlocked":false})");
  EXPECT_EQ(ordered_json_of(f.call("main", "set_remote_control_active", {{"active", true}})), OrderedJson());
  EXPECT_EQ(ordered_json_of(f.call("main", "set_remote_control_host_priority_enabled", {{"enabled", false}})),
            OrderedJson(false));
  // The array form carries the fields after the tag, here a move by 1 and 0. Control is active by
  // now, so the same command accepts it.
  EXPECT_EQ(ordered_json_of(f.call("main", "apply_remote_control_input",
                                   {{"controllerId", "c"}, {"sessionId", "s"}, {"event", {"mouseMove", 1, 0}}}))
                .dump(),
            R"({"accepted":true,"hostBusy":false,"elevationBlocked":false})");
  // Exactly one input reached the machine, so the key refused before activation left nothing
  // behind.
  ASSERT_EQ(f.machine->sent_input().size(), 1u);
  EXPECT_EQ(ordered_json_of(f.call("main", "release_remote_control_inputs")), OrderedJson());
  EXPECT_EQ(ordered_json_of(f.call("main", "set_remote_control_native_peer",
                                   {{"peerId", "p"}, {"mediaId", "m"}, {"authorized", true}, {"mouseEnabled", true},
                                    {"keyboardEnabled", false}})),
            OrderedJson());
  EXPECT_EQ(ordered_json_of(f.call("main", "is_remote_control_elevation_ready")), OrderedJson(false));
  // Consent was never given in this test, so switching elevation on for a controller is refused
  // even from the main window.
  EXPECT_EQ(error_of(f.call("main", "set_remote_control_controller_elevation", {{"controllerId", "c"}, {"enabled", true}})),
            "Windows administrator consent is required first");
  // The checks inside the loop would pass unnoticed if no such event existed; the flag makes its
  // absence a failure.
  bool sent = false;
  for (const auto& e : f.shell.emitted()) {
    if (e.event != "remote-control-host-priority") continue;
    sent = true;
    EXPECT_EQ(e.label, std::optional<std::string>("main"));
    EXPECT_EQ(e.payload.dump(),
              R"({"hostBusy":false,"cursorShape":"default","elevationBlocked":false,"hostPriorityEnabled":false})");
  }
  EXPECT_TRUE(sent);
}

TEST(RemoteControlDispatch, ElevationIsAnAsynchronousCommand) {
  RemoteApp f;
  // A declined consent prompt comes back as Windows error 1223, which the expected text below
  // carries at its end.
  f.machine->set_elevation_consent(false);
  f.machine->set_module_path("/bin/true");
  // Consent would be declined as well, so this text shows that the window is checked before
  // Windows is asked.
  EXPECT_EQ(error_of(f.call("pip-1", "enable_remote_control_elevation")),
            "Only the main window can enable administrator remote control");
  EXPECT_EQ(error_of(f.call("main", "enable_remote_control_elevation")),
            "Remote control administrator access requires Windows consent: The operation was canceled by the user. "
            "(os error 1223)");
}

}  // namespace

namespace {

TEST(RemoteControlDispatch, StreamWindowCommandsReadTheirArgumentsThenAskTheShellForTheWindow) {
  RemoteApp f;
  struct Case {
    const char* label;
    const char* command;
    Json args;
    std::string error;
  };
  // The shell of the fixture has no native windows, so this error is the sign that a call passed
  // its argument and label checks.
  const std::string no_windows = "the shell has no native windows";
  // Accepted forms are as telling as refused ones. A null hoverActive counts as absent, an unknown
  // key in rect is ignored, integers and 0.5 both serve as f64, and the bare label "pip-" passes
  // the prefix check. Numbers in strings, a missing height and an integer in place of the struct
  // are refused with their own texts.
  const Case cases[] = {
      {"main", "set_remote_control_immersive", Json::object(),
       "invalid args `enabled` for command `set_remote_control_immersive`: command set_remote_control_immersive "
       "missing required key enabled"},
      {"main", "set_remote_control_immersive", {{"enabled", true}, {"hoverActive", 1}},
       "invalid args `hoverActive` for command `set_remote_control_immersive`: invalid type: integer `1`, expected a "
       "boolean"},
      {"other", "set_remote_control_immersive", {{"enabled", true}},
       "Only application stream windows can enable immersive mode"},
      {"pip-2", "set_remote_control_immersive", {{"enabled", false}, {"hoverActive", nullptr}}, no_windows},
      {"main", "set_remote_control_mouse_lock", {{"enabled", true}, {"rect", {{"left", 0}, {"top", 0}, {"width", 5}}}},
       "invalid args `rect` for command `set_remote_control_mouse_lock`: missing field `height`"},
      {"main", "set_remote_control_mouse_lock",
       {{"enabled", true}, {"rect", {{"left", "0"}, {"top", 0}, {"width", 5}, {"height", 5}}}},
       "invalid args `rect` for command `set_remote_control_mouse_lock`: invalid type: string \"0\", expected f64"},
      {"main", "set_remote_control_mouse_lock",
       {{"enabled", true}, {"rect", {{"left", 0}, {"top", 0.5}, {"width", 5}, {"height", 5}, {"extra", 1}}}},
       no_windows},
      {"stream-pointer-1", "set_remote_control_mouse_lock", {{"enabled", false}},
       "Only application stream windows can manage mouse lock"},
      {"main", "set_remote_control_cursor_clip", {{"rect", 3}},
       "invalid args `rect` for command `set_remote_control_cursor_clip`: invalid type: integer `3`, expected struct "
       "CursorClipRectPayload"},
      {"pip-", "set_remote_control_cursor_clip", {{"rect", {{"left", 0}, {"top", 0}, {"width", 5}, {"height", 5}}}},
       no_windows},
  };
  for (const Case& c : cases) {
    // The loop goes on after a mismatch, so the command and its arguments are printed to tell
    // which row failed.
    EXPECT_EQ(error_of(f.call(c.label, c.command, c.args)), c.error) << c.command << " " << c.args.dump();
  }
  // Answers that need no window.
  EXPECT_EQ(ordered_json_of(f.call("main", "set_remote_control_mouse_lock", {{"enabled", false}})), OrderedJson(false));
  EXPECT_EQ(ordered_json_of(f.call("pip-9", "set_remote_control_cursor_clip", {{"rect", nullptr}})), OrderedJson());
}

}  // namespace
