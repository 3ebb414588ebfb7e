// The power, volume and firewall commands through the dispatcher: their arguments,
// the states they use, and their answers with the keys in order.
#include "app_fixture.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/core_audio.h"
#include "platform/win/system/launcher.h"
#include "system/windows_service_power.h"

#include <gtest/gtest.h>

using namespace pexolan;
using pexolan::testing::AppFixture;
using pexolan::testing::error_of;
using pexolan::testing::ordered_json_of;

namespace {

// A fixed clock in milliseconds makes the target times exact: the default delay of 900 seconds
// gives 1'700'000'000'000 + 900 * 1000 = 1'700'000'900'000.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Registers the states the commands use, then calls them by name as the "main" window. Tests reach
// the same machine and recording runner through the shared pointers to arrange state beforehand
// and inspect requests afterwards.
struct SystemApp {
  AppFixture f;
  std::shared_ptr<win::Machine> machine = std::make_shared<win::Machine>();
  std::shared_ptr<win::RecordingRunner> runner;

  // `on_this_system`: the default runner in place of the recording one.
  explicit SystemApp(win::RecordingRunner::Responder respond = {}, bool on_this_system = false)
      : runner(std::make_shared<win::RecordingRunner>(std::move(respond))) {
    // The apostrophe and the backslashes are deliberate: the firewall tests check how the path is
    // escaped in the JSON answer and quoted inside a PowerShell string.
    machine->set_module_path("C:\\Apps\\O'Neil\\pexolan.exe");
    f.states.manage(machine);
    // Both branches convert to the base pointer, so either runner is registered under the same
    // type, win::ProcessRunner. In the first branch the recording runner still exists but receives
    // no requests.
    if (on_this_system) f.states.manage(std::shared_ptr<win::ProcessRunner>(std::make_shared<win::SystemRunner>()));
    else f.states.manage(std::shared_ptr<win::ProcessRunner>(runner));
    f.states.manage(std::make_shared<system::ScheduledPowerAction>([] { return kNow; }));
  }
  // Dumps ordered JSON, so comparing the text also checks the order of the keys and the way
  // numbers are written.
  std::string json(const std::string& command, Json args = Json::object()) {
    return ordered_json_of(f.call("main", command, std::move(args))).dump();
  }
  std::string error(const std::string& command, Json args = Json::object()) {
    return error_of(f.call("main", command, std::move(args)));
  }
};

TEST(PowerCommand, ArgumentsAndTheScheduleAnswer) {
  SystemApp app;
  EXPECT_EQ(app.error("schedule_system_power"),
            "invalid args `action` for command `schedule_system_power`: command schedule_system_power missing "
            "required key action");
  // The delay is read as an unsigned 32-bit number: a negative integer is an invalid value, while
  // a string of digits is an invalid type and is not converted.
  EXPECT_EQ(app.error("schedule_system_power", {{"action", "shutdown"}, {"delaySeconds", -1}}),
            "invalid args `delaySeconds` for command `schedule_system_power`: invalid value: integer `-1`, expected "
            "u32");
  EXPECT_EQ(app.error("schedule_system_power", {{"action", "shutdown"}, {"delaySeconds", "60"}}),
            "invalid args `delaySeconds` for command `schedule_system_power`: invalid type: string \"60\", expected "
            "u32");
  EXPECT_TRUE(app.runner->requests().empty());  // refused arguments run nothing
  // Null is no delay, as absent is.
  EXPECT_EQ(app.json("schedule_system_power", {{"action", "restart"}, {"delaySeconds", nullptr}}),
            R"({"active":true,"action":"restart","remainingSeconds":900,"targetEpochMs":1700000900000})");
  // The query answers from the schedule kept by the restart call. The clock stands still, so the
  // remaining time is still the full 900 seconds.
  EXPECT_EQ(app.json("schedule_system_power", {{"action", "query"}}),
            R"({"active":true,"action":"restart","remainingSeconds":900,"targetEpochMs":1700000900000})");
  // Cancel accepts a delay but makes no use of it: the answer is the idle state with zeros.
  EXPECT_EQ(app.json("schedule_system_power", {{"action", "cancel"}, {"delaySeconds", 5}}),
            R"({"active":false,"action":"none","remainingSeconds":0,"targetEpochMs":0})");
  // The accepted restart, query and cancel calls make three requests in all. The restart command
  // is the second, and the default delay reaches it as the text "900".
  ASSERT_EQ(app.runner->requests().size(), 3u);
  EXPECT_EQ(app.runner->requests()[1], (win::RunRequest{"shutdown", {"/r", "/t", "900", "/f"}, win::kCreateNoWindow}));
}

TEST(PowerCommand, OnThisSystemSchedulingFailsWithTheStartError) {
  // The second argument selects SystemRunner, which tries to start a real program. The expected
  // text therefore depends on no shutdown program being found where the test runs.
  SystemApp app({}, true);
  EXPECT_EQ(app.error("schedule_system_power", {{"action", "shutdown"}, {"delaySeconds", 60}}),
            "Falha ao executar shutdown: No such file or directory (os error 2)");
}

TEST(VolumeCommand, ArgumentsAndTheVolumeAnswer) {
  SystemApp app;
  // Starts at half volume and muted, so the sets below show both what happens to the level and
  // what happens to the mute.
  app.machine->audio().set_endpoint_volume({0.5f, true});
  EXPECT_EQ(app.error("system_volume_control", {{"level", 5}}),
            "invalid args `action` for command `system_volume_control`: command system_volume_control missing "
            "required key action");
  EXPECT_EQ(app.error("system_volume_control", {{"action", "set"}, {"level", "50"}}),
            "invalid args `level` for command `system_volume_control`: invalid type: string \"50\", expected f64");
  // Without a level, set answers the 50.0 already in place and the mute stays on.
  EXPECT_EQ(app.json("system_volume_control", {{"action", "set"}, {"level", nullptr}}), R"({"level":50.0,"muted":true})");
  // A real level is rounded to a whole percentage, with the half going up from 12.5 to 13, and
  // setting it also ends the mute.
  EXPECT_EQ(app.json("system_volume_control", {{"action", "set"}, {"level", 12.5}}), R"({"level":13.0,"muted":false})");
  // One step up is five points: 13 + 5 = 18.
  EXPECT_EQ(app.json("system_volume_control", {{"action", "up"}}), R"({"level":18.0,"muted":false})");
  // With no audio endpoint, set hands back the requested level unrounded: 33.3 stays 33.3 here,
  // where 12.5 became 13.0 above. An integer still comes back as a floating point number, and
  // 1e300 comes back as null.
  app.machine->audio().set_endpoint_present(false);
  EXPECT_EQ(app.json("system_volume_control", {{"action", "set"}, {"level", 33.3}}), R"({"level":33.3,"muted":false})");
  EXPECT_EQ(app.json("system_volume_control", {{"action", "set"}, {"level", 30}}), R"({"level":30.0,"muted":false})");
  EXPECT_EQ(app.json("system_volume_control", {{"action", "set"}, {"level", 1e300}}), R"({"level":null,"muted":false})");
  // The sets above sent no input to the machine. Without an endpoint it is mute that does so, and
  // the single entry counted below is its own.
  EXPECT_TRUE(app.machine->sent_input().empty());
  EXPECT_EQ(app.json("system_volume_control", {{"action", "mute"}}), R"({"level":50.0,"muted":true})");
  EXPECT_EQ(app.machine->sent_input().size(), 1u);
}

TEST(FirewallCommands, CheckAndRequestAnswerTheStatusWithItsSixKeys) {
  // Counts the elevation launches, so the responder can return exit code 1 for the first
  // (declined) and 0 for the second (granted).
  int launches = 0;
  SystemApp app([&launches](const win::RunRequest& request) -> Result<win::RunOutput> {
    // The fourth argument holds the PowerShell script text. Its beginning tells an elevation
    // launch from a status check.
    const std::string& command = request.args.at(3);
    if (command.starts_with("Start-Process")) return win::RunOutput{launches++ == 0 ? 1 : 0, "", ""};
    // The script reports the rule names as one plain string, and the status answer turns it into
    // an array with one element.
    return win::RunOutput{0, R"j({"inbound":true,"outbound":true,"names":"Pexolan (Entrada)"})j", ""};
  });
  const std::string status =
      R"({"exePath":"C:\\Apps\\O'Neil\\pexolan.exe","hasInboundRule":true,"hasOutboundRule":true,"allowed":true,)"
      R"j("ruleNames":["Pexolan (Entrada)"],"message":"Permissões de entrada e saída liberadas no Firewall do Windows."})j";
  EXPECT_EQ(app.json("check_firewall_permissions"), status);
  // Declined first, then granted: the second request answers the fresh status.
  EXPECT_EQ(app.error("request_firewall_permissions"), "A solicitação de permissão do Firewall foi cancelada ou recusada.");
  EXPECT_EQ(app.json("request_firewall_permissions"), status);
  const auto requests = app.runner->requests();
  // The four requests are the first check, the declined launch, the granted launch and the check
  // that follows it. A declined launch is not followed by a check, or there would be five.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[1].args.at(3).starts_with("Start-Process"));
  EXPECT_TRUE(requests[2].args.at(3).starts_with("Start-Process"));
  // Inside a single-quoted PowerShell string an apostrophe is written twice, so O'Neil becomes
  // O''Neil. A single one would end the string early.
  EXPECT_TRUE(requests[3].args.at(3).starts_with("$exe = 'C:\\Apps\\O''Neil\\pexolan.exe';"));
}

// This system has no Windows firewall (PowerShell and netsh are refused): the check
// answers that no rule is needed, so the page shows no pending-permission banner.
TEST(FirewallCommands, OnThisSystemNoRuleIsNeededAndTheRequestCannotStart) {
  SystemApp app({}, true);
  EXPECT_EQ(app.json("check_firewall_permissions"),
            R"({"exePath":"C:\\Apps\\O'Neil\\pexolan.exe","hasInboundRule":false,"hasOutboundRule":false,)"
            R"j("allowed":true,"ruleNames":[],"message":"Este sistema não tem o Firewall do Windows: nenhuma regra é necessária."})j");
  EXPECT_EQ(app.error("request_firewall_permissions"),
            "Falha ao solicitar elevação UAC para o Firewall: No such file or directory (os error 2)");
  // Both commands above needed the program's path only as data. Here the path lookup itself fails,
  // and the check returns that error instead of a status.
  app.machine->faults().fail(win::Call::GetModuleFileName, 2);
  EXPECT_EQ(app.error("check_firewall_permissions"),
            "Não foi possível localizar o executável: The system cannot find the file specified. (os error 2)");
}

}  // namespace
