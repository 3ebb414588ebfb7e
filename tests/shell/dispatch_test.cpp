/*
 * Sends commands by window label and name through a fixture's shell and compares the JSON or the
 * exact error text that comes back. A call passes from name lookup to argument reading, then to
 * the window guard and last to the body, so the text of an error shows how far the call got. Each
 * test builds its own AppFixture, and states a body needs are registered in it before the call.
 * The stub test is the exception: it builds its own specs and calls the shared stub body directly.
 */
#include "app_fixture.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/launcher.h"
#include "shell/lib_commands.h"
#include "tunnels/port_tunnel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>

using namespace pexolan;
using pexolan::testing::AppFixture;
using pexolan::testing::error_of;
using pexolan::testing::json_of;
using pexolan::testing::ordered_json_of;

namespace {

TEST(CommandTable, HoldsEveryCommandOnceWithItsKindAndGuard) {
  auto table = shell::command_table();
  // Stops the test on a wrong count, so the first and last lengths read further down come from a
  // set that is not empty.
  ASSERT_EQ(table.size(), 143u);
  std::set<std::string_view> names;
  std::size_t sync = 0, guarded = 0;
  std::set<std::size_t> lengths;
  for (const auto& spec : table) {
    // insert reports false in second when the name is already in the set, so a duplicate fails
    // here and is printed.
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_TRUE(spec.sync || spec.async) << spec.name;
    // The comparison adds 0 or 1. With 62 of 143 commands counted here, the other 81 have a
    // different kind.
    sync += spec.kind == shell::CommandKind::Sync;
    guarded += spec.guard.has_value();
    lengths.insert(spec.name.size());
  }
  EXPECT_EQ(sync, 62u);
  EXPECT_EQ(guarded, 40u);
  // The set is ordered, so its first element is the shortest name length and its last the longest.
  EXPECT_EQ(*lengths.begin(), 14u);
  EXPECT_EQ(*lengths.rbegin(), 40u);
  // These lengths lie between 14 and 40 but belong to no command. A new command with such a length
  // fails here even when the counts above have been updated.
  for (std::size_t missing : {32u, 34u, 35u, 36u, 38u}) EXPECT_FALSE(lengths.count(missing)) << missing;
}

TEST(Dispatch, UnknownNamesAreAnsweredByTheShell) {
  AppFixture f;
  // Each name misses in its own way: the last letter cut off, a capital letter, nothing at all, 13
  // bytes (one under the shortest command), 32 bytes (a length no command has) and 41 bytes (one
  // over the longest). The empty name is still put into the message, which then reads "Command
  // not found" with two spaces.
  for (const char* name : {"quit_applicatio", "Quit_application", "", "short_name_13", "a_name_of_exactly_32_bytes_xxxxx",
                           "set_remote_control_host_priority_enabledx"}) {
    EXPECT_EQ(error_of(f.call("main", name)), std::string("Command ") + name + " not found") << name;
  }
  EXPECT_FALSE(f.shell.window("main")->title.empty());  // nothing ran
}

TEST(Dispatch, ArgumentErrorsNameTheKeyAndTheCommand) {
  AppFixture f;
  EXPECT_EQ(error_of(f.call("main", "set_autostart_enabled")),
            "invalid args `enabled` for command `set_autostart_enabled`: command set_autostart_enabled missing "
            "required key enabled");
  // A string is not converted to a boolean; the message quotes the value that was received and the
  // type that was expected.
  EXPECT_EQ(error_of(f.call("main", "set_autostart_enabled", {{"enabled", "yes"}})),
            "invalid args `enabled` for command `set_autostart_enabled`: invalid type: string \"yes\", expected a "
            "boolean");
  // Only level has the wrong type, so the error must name that key although message is valid.
  EXPECT_EQ(error_of(f.call("main", "write_frontend_log", {{"level", 3}, {"message", "m"}})),
            "invalid args `level` for command `write_frontend_log`: invalid type: integer `3`, expected a string");
  // A raw byte payload has no keys to look up, so it gets its own wording instead of the missing
  // key message. invoke_bytes returns a future, hence the get.
  EXPECT_EQ(error_of(f.shell.invoke_bytes("main", "set_autostart_enabled", {1, 2, 3}).get()),
            "invalid args `enabled` for command `set_autostart_enabled`: command set_autostart_enabled expected a "
            "value for key enabled but the IPC call used a bytes payload");
  // None of the three refused set_autostart_enabled calls may have left the setting switched on.
  EXPECT_FALSE(shell::read_autostart(f.registry));
}

struct GuardCase {
  const char* command;
  const char* label;
  const char* answer;  // the refusal, or what the body answers once past the guard
  Json args = Json::object();  // arguments are read before the guard
};

TEST(Dispatch, WindowGuardsAcceptTheirLabelsOnly) {
  AppFixture f;
  // With both states in place, a missing state cannot be the answer of the two tunnel rows, so
  // their refusals come from the window label.
  f.states.manage(std::make_shared<tunnels::TunnelState>());  // registered at start-up
  f.states.manage(std::make_shared<tunnels::PayloadState>());
  // An answer about a state that is not managed proves that the guard let the label through, since
  // it comes from the body. The bare "pip-" and "pip-stream-1" both pass for the mouse lock, while
  // "privacy-curtain" is refused. "mainx" is refused as well, so main has to match as a whole and
  // not as a prefix.
  const GuardCase cases[] = {
      {"show_window_menu", "pip-7", "Only the main window exposes the caption menu"},
      {"show_window_menu", "privacy-curtain", "Only the main window exposes the caption menu"},
      {"get_stream_pointer_visuals", "main", "Only pointer overlays can request native pointer visuals"},
      {"get_stream_pointer_visuals", "stream-pointer-visuals",
       "state not managed for the field `state` on command `get_stream_pointer_visuals`"},
      // Past the guard, the body asks for the remote-control state, which this core lacks.
      {"set_remote_control_mouse_lock", "pip-",
       "state not managed for the field `state` on command `set_remote_control_mouse_lock`", {{"enabled", false}}},
      {"set_remote_control_mouse_lock", "pip-stream-1",
       "state not managed for the field `state` on command `set_remote_control_mouse_lock`", {{"enabled", false}}},
      {"set_remote_control_mouse_lock", "privacy-curtain", "Only application stream windows can manage mouse lock",
       {{"enabled", false}}},
      {"subscribe_tunnel_payloads", "pip-1", "Invalid tunnel subscriber",
       {{"scope", std::string(32, 'c')}, {"channel", {{"__channel__", 1}}}}},
      {"configure_port_tunnels", "mainx", "Only the main window can operate tunnels",
       {{"scope", std::string(32, 'c')}, {"exports", Json::array()}, {"peers", Json::array()}}},
      // No guard: a page window of any label reaches the body, which asks for its arguments.
      {"offer_direct_chat_file", "pip-1", "invalid args `id` for command `offer_direct_chat_file`: command offer_direct_chat_file missing required key id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(f.call(c.label, c.command, c.args)), c.answer) << c.command << " " << c.label;
  }
}

TEST(Dispatch, AsynchronousCommandsAllGetTheirAnswers) {
  AppFixture f;
  std::vector<std::future<webview::ReplyAnswer>> calls;
  // All twenty calls are started before any answer is read, so they can be pending together.
  // Leaving out the arguments gives each the same known error without needing any state.
  for (int i = 0; i < 20; ++i) calls.push_back(f.shell.invoke("main", "offer_direct_chat_file"));
  auto sync = f.shell.invoke("main", "media_diagnostics_enabled");
  // The synchronous answer is read first, while asynchronous ones may still be on their way.
  EXPECT_EQ(json_of(sync.get()), Json(false));
  for (auto& c : calls) {
    // get waits for the answer, so a lost reply would show as a hang or an exception here and not
    // as a wrong text.
    EXPECT_EQ(error_of(c.get()),
              "invalid args `id` for command `offer_direct_chat_file`: command offer_direct_chat_file missing required key id");
  }
}

// A command whose subsystem is not built answers through the stub body, after its
// window guard.
TEST(Dispatch, StubCommandsApplyTheirGuardThenAnswerThatTheyAreMissing) {
  AppFixture f;
  const shell::CommandSpec open{"example_stub_command", shell::CommandKind::Async, std::nullopt, shell::not_available, {}};
  // Accepts only main, with a refusal text of its own, so the guarded rows can tell a refusal by
  // the guard from the answer of the stub.
  const shell::CommandSpec guarded{"example_guarded_stub", shell::CommandKind::Sync,
                                   shell::WindowGuard{shell::WindowGuard::Accepts::Main, "Only the main window can stub"},
                                   shell::not_available, {}};
  struct Case {
    const shell::CommandSpec* spec;
    std::string label;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {&open, "pip-1", "example_stub_command is not available in this build"},
      {&open, "main", "example_stub_command is not available in this build"},
      {&guarded, "pip-1", "Only the main window can stub"},
      {&guarded, "main", "example_guarded_stub is not available in this build"},
  };
  for (const auto& c : cases) {
    // The invocation is filled in by hand because the shell takes no part here. It is moved into
    // the call, so each case needs a new one.
    webview::Invocation invocation;
    invocation.command = std::string(c.spec->name);
    invocation.window_label = c.label;
    invocation.args = Json::object();
    shell::CommandCall call(f.app, *c.spec, std::move(invocation));
    auto answer = shell::not_available(call);
    // error() below may only be read from a failed result, so an unexpected success ends the test
    // here.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), c.answer) << c.spec->name << " " << c.label;
  }
}

}  // namespace

namespace {

TEST(ServiceCommands, StatusComesFromScThroughTheDispatcherWithItsKeysInOrder) {
  AppFixture f;
  // Without a runner to reach sc the command answers with the missing state.
  EXPECT_NE(error_of(f.call("main", "get_windows_service_status")), "");
  auto machine = std::make_shared<win::Machine>();
  machine->set_module_path("/opt/Pexolan/pexolan");
  f.states.manage(machine);
  // The first argument picks the output: "qc" gets the start type and account, anything else gets
  // the running state. The JSON expected below combines both outputs.
  auto runner = std::make_shared<win::RecordingRunner>([](const win::RunRequest& request) {
    if (request.args.at(0) == "qc") return Result<win::RunOutput>(win::RunOutput{0, "START_TYPE : 2   AUTO_START\nSERVICE_START_NAME : LocalSystem\n", ""});
    return Result<win::RunOutput>(win::RunOutput{0, "STATE              : 4  RUNNING\n", ""});
  });
  // Registered through its base type, while runner keeps the recording type so that the requests
  // can be read afterwards. Both pointers share one object.
  f.states.manage(std::shared_ptr<win::ProcessRunner>(runner));
  // The text comparison below depends on key order, so the answer is parsed into JSON that keeps
  // it.
  const auto status = ordered_json_of(f.call("main", "get_windows_service_status"));
  EXPECT_EQ(status.dump(),
            R"({"installed":true,"running":true,"startType":"AUTO_START","account":"LocalSystem",)"
            R"("exePath":"/opt/Pexolan/pexolan","message":"Em execução (LocalSystem · acesso pré-login Winlogon e UAC habilitado)."})");
  // Exactly two processes may be started, the configuration query before the state query. Stopping
  // on another count keeps the indexing below within range.
  ASSERT_EQ(runner->requests().size(), 2u);
  EXPECT_EQ(runner->requests()[0], (win::RunRequest{"sc", {"qc", "PexolanService"}, win::kCreateNoWindow}));
  EXPECT_EQ(runner->requests()[1], (win::RunRequest{"sc", {"queryex", "PexolanService"}, win::kCreateNoWindow}));
}

TEST(ServiceCommands, OnlyTheCommandsThatWriteScriptsNeedThePrivateFolder) {
  // Neither folder can be used: the runtime folder is open to others and the
  // temporary one's "pexolan-<uid>" is not closed to them either.
  pexolan::testing::TempDir open;
  std::filesystem::permissions(open.path(), std::filesystem::perms::all);
  std::filesystem::create_directory(open.path() / ("pexolan-" + std::to_string(::getuid())));
  // The mode given at creation is cut down by the umask, so the folder is opened to everyone in a
  // separate step.
  std::filesystem::permissions(open.path() / ("pexolan-" + std::to_string(::getuid())), std::filesystem::perms::all);
  AppFixture f;
  // Both variables change only after the fixture has been built, so its constructor still sees the
  // original folders.
  pexolan::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", open.path().string());
  pexolan::testing::ScopedEnv temp("TMPDIR", open.path().string());
  auto machine = std::make_shared<win::Machine>();
  machine->set_module_path("/opt/Pexolan/pexolan");
  f.states.manage(machine);
  // Every request ends with exit code 1060 and no output, which the status command reports as
  // installed being false.
  auto runner = std::make_shared<win::RecordingRunner>(
      [](const win::RunRequest&) { return Result<win::RunOutput>(win::RunOutput{1060, "", ""}); });
  f.states.manage(std::shared_ptr<win::ProcessRunner>(runner));
  struct Case {
    const char* command;
    bool answers;
  };
  // The status query has to work without a private folder. Installing and uninstalling must fail,
  // and their error must name the refused folder.
  for (const Case& c : {Case{"get_windows_service_status", true}, Case{"install_windows_service", false},
                        Case{"uninstall_windows_service", false}}) {
    SCOPED_TRACE(c.command);
    auto reply = f.call("main", c.command);
    if (c.answers) {
      EXPECT_EQ(ordered_json_of(std::move(reply)).at("installed"), false);
    } else {
      const std::string error = error_of(std::move(reply));
      EXPECT_NE(error.find("pexolan-" + std::to_string(::getuid())), std::string::npos) << error;
    }
  }
}

TEST(VaultCommands, ArgumentsAreCheckedBeforeTheVaultIsTouched) {
  AppFixture f;
  EXPECT_EQ(error_of(f.call("main", "verify_unattended_password")),
            "invalid args `password` for command `verify_unattended_password`: command verify_unattended_password "
            "missing required key password");
  // roomId is valid, so the error has to point at the second argument.
  EXPECT_EQ(error_of(f.call("main", "save_room_record", {{"roomId", "r1"}, {"data", 5}})),
            "invalid args `data` for command `save_room_record`: invalid type: integer `5`, expected a string");
  const std::string patch_error = error_of(f.call("main", "update_device_vault", {{"patch", "x"}}));
  // Only the start of the message is fixed; the wording of the expected type may change without
  // breaking the test.
  EXPECT_TRUE(patch_error.starts_with("invalid args `patch` for command `update_device_vault`: invalid type: string "
                                      "\"x\", expected "))
      << patch_error;
}

}  // namespace

namespace {

TEST(LanCommands, GuardsAndArgumentsThroughTheDispatcher) {
  AppFixture f;
  // The two commands refuse the same label with different texts, so each guard carries its own
  // message.
  EXPECT_EQ(error_of(f.call("pip-1", "list_lan_interfaces")), "Only the main window can manage LAN rooms");
  EXPECT_EQ(error_of(f.call("pip-1", "get_interface_stun_servers")), "Only the main window can discover ICE interfaces");
  EXPECT_EQ(json_of(f.call("main", "list_lan_interfaces")), Json::array());  // no adapters in this machine
  EXPECT_EQ(error_of(f.call("main", "configure_lan_discovery", {{"enabled", true}, {"deviceId", "d"}})),
            "invalid args `alias` for command `configure_lan_discovery`: command configure_lan_discovery missing "
            "required key alias");
  // A null value counts as present with the wrong type. It is reported as an invalid type and not
  // as a missing key.
  EXPECT_EQ(error_of(f.call("main", "send_wol_packet", {{"macAddress", nullptr}})),
            "invalid args `macAddress` for command `send_wol_packet`: invalid type: null, expected a string");
}

}  // namespace
