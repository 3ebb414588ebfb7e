// Scheduling shutdown and restart over a scripted runner and a settable clock, and
// the volume on the simulated endpoint (or the volume keys without one).
#include "system/windows_service_power.h"

#include "fixtures.h"
#include "path_traps.h"
#include "platform/win/desktop/input.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/core_audio.h"
#include "platform/win/media/media_foundation.h"
#include "platform/win/system/launcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

namespace pexolan::system {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The odd 123 ms shows that a target keeps the clock's milliseconds: 5 s after this moment is
// 1700000005123, not a whole second.
constexpr std::uint64_t kNow = 1'700'000'000'123;
// The runner's error text for a program it cannot start. The scripted rows return it themselves,
// and the default runner has to produce the same words when it refuses shutdown.
constexpr const char* kPowerNotFound = "No such file or directory (os error 2)";

// A runner whose shutdown runs answer by their first argument: "/a" (the abort) and
// the scheduling run each get their own outcome.
struct ScriptedShutdown {
  // Both outcomes start as a plain success, so a test sets just the one it wants to fail.
  Result<win::RunOutput> abort = win::RunOutput{};
  Result<win::RunOutput> schedule = win::RunOutput{};
  // The callback holds this object's address and reads abort and schedule when a run happens, not
  // when the runner is made. A test can therefore change an outcome between two calls, but the
  // object must stay where it was built.
  win::RecordingRunner runner{[this](const win::RunRequest& request) -> Result<win::RunOutput> {
    // An unexpected program comes back as a failed start, so it also shows up in the answer under
    // test and not just in argv().
    if (request.program != "shutdown") return fail("unexpected program " + request.program);
    return request.args.at(0) == "/a" ? abort : schedule;
  }};
  // Returns the arguments of every run since the runner was made, oldest first. Nothing is reset
  // between calls, so a test that schedules twice sees four runs.
  std::vector<Args> argv() const {
    std::vector<Args> all;
    for (const auto& request : runner.requests()) {
      EXPECT_EQ(request.program, "shutdown");
      // Every run, the abort included, has to ask for no console window.
      EXPECT_EQ(request.creation_flags, win::kCreateNoWindow);
      all.push_back(request.args);
    }
    return all;
  }
};

// The record asks for the time through a callback, so assigning to now moves the clock for the
// next read. The callback points into this object, and the atomic member keeps the struct from
// being copied away from it.
struct SettableClock {
  std::atomic<std::uint64_t> now{kNow};
  ScheduledPowerAction record{[this] { return now.load(); }};
};

struct ScheduleCase {
  const char* name;
  const char* action;
  // An absent delay is a case of its own: it gives 900 s, whereas an explicit 0 is raised to 5 s.
  std::optional<std::uint32_t> delay;
  Result<win::RunOutput> abort;
  Result<win::RunOutput> schedule;
  // The expected argument lists in the order they are run. An empty list means that the action
  // must not start a process.
  std::vector<Args> runs;
  Result<PowerSchedule> answer;  // from a clear record
};

// Builds the answer expected when the clock has not moved since scheduling, so the remaining time
// is the full delay. The parameter is 64 bits wide because the largest delay, 4294967295 s,
// becomes 4294967295000 ms, which does not fit in 32 bits.
PowerSchedule scheduled(const char* action, std::uint64_t delay) {
  return PowerSchedule{true, action, delay, kNow + delay * 1000};
}

// Covers one call per row. Scheduling first runs the abort, whatever its result, then shutdown
// with /s or /r; cancel runs just the abort, and any action not matched exactly, letter case
// included, is a query that runs nothing.
TEST(PowerSchedule, EachActionRunsShutdownAndAnswersFromAClearRecord) {
  const win::RunOutput done{};
  const Args abort{"/a"};
  // Error texts are trimmed at both ends, so " \t Acesso negado.(5)\r\n" becomes "Acesso
  // negado.(5)" and standard output is left out. The trimming also takes Unicode spaces: a line
  // break followed by an em space counts as empty, which brings in the fixed Portuguese message
  // instead.
  const ScheduleCase cases[] = {
      {"delay 0 is raised to 5", "shutdown", 0, done, done, {abort, {"/s", "/t", "5", "/f"}}, scheduled("shutdown", 5)},
      {"delay 1 is raised to 5", "shutdown", 1, done, done, {abort, {"/s", "/t", "5", "/f"}}, scheduled("shutdown", 5)},
      {"delay 5 stays", "restart", 5, done, done, {abort, {"/r", "/t", "5", "/f"}}, scheduled("restart", 5)},
      {"no delay is 900", "shutdown", std::nullopt, done, done, {abort, {"/s", "/t", "900", "/f"}},
       scheduled("shutdown", 900)},
      {"delay 3600 stays", "restart", 3600, done, done, {abort, {"/r", "/t", "3600", "/f"}},
       scheduled("restart", 3600)},
      {"the largest delay", "shutdown", 4294967295u, done, done, {abort, {"/s", "/t", "4294967295", "/f"}},
       scheduled("shutdown", 4294967295u)},
      {"a failing abort does not stop the schedule", "restart", 60, win::RunOutput{1, "", "nothing pending"}, done,
       {abort, {"/r", "/t", "60", "/f"}}, scheduled("restart", 60)},
      {"capital S is a query", "Shutdown", 60, done, done, {}, PowerSchedule{}},
      {"status is a query", "status", std::nullopt, done, done, {}, PowerSchedule{}},
      {"the empty action is a query", "", std::nullopt, done, done, {}, PowerSchedule{}},
      {"cancel with nothing scheduled ignores the failing abort", "cancel", 30,
       win::RunOutput{1116, "", "Unable to abort the system shutdown because no shutdown was in progress.(1116)"},
       done, {abort}, PowerSchedule{}},
      {"a failure answers with standard error trimmed", "shutdown", 30, done,
       win::RunOutput{5, "ignored output", " \t Acesso negado.(5)\r\n"}, {abort, {"/s", "/t", "30", "/f"}},
       fail("Acesso negado.(5)")},
      {"a failure without standard error", "restart", 30, done, win::RunOutput{1190, "", " \r\n\xE2\x80\x83"},
       {abort, {"/r", "/t", "30", "/f"}}, fail("Não foi possível agendar o desligamento/reinício.")},
      {"a schedule that cannot be started", "shutdown", 30, done, fail(kPowerNotFound), {abort, {"/s", "/t", "30", "/f"}},
       fail(std::string("Falha ao executar shutdown: ") + kPowerNotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner and a new clock for each row keep the record clear at the start and the run
    // list free of earlier rows.
    ScriptedShutdown shutdown;
    shutdown.abort = c.abort;
    shutdown.schedule = c.schedule;
    SettableClock clock;
    auto answer = schedule_system_power(shutdown.runner, clock.record, c.action, c.delay);
    // This has to be an ASSERT: the branches below read the value of one result and the error of
    // the other, which is valid only when both succeeded or both failed.
    ASSERT_EQ(answer.has_value(), c.answer.has_value()) << (answer ? "" : answer.error().text());
    if (answer) {
      EXPECT_EQ(*answer, *c.answer);
      // A success is what the record holds; a query or a cancel leaves it clear.
      EXPECT_EQ(clock.record.read(), (ScheduledPowerAction::Record{answer->action, answer->target_epoch_ms}));
    } else {
      EXPECT_EQ(answer.error().text(), c.answer.error().text());
      // A failed schedule must not leave a pending action behind in a record that was clear.
      EXPECT_EQ(clock.record.read(), ScheduledPowerAction::Record{});
    }
    // The runs are compared for failures too, which shows that the abort went first even when the
    // scheduling run was refused.
    EXPECT_EQ(shutdown.argv(), c.runs);
  }
}

TEST(PowerSchedule, QueriesCountDownOnTheClockAndClearTheRecordAtTheTarget) {
  ScriptedShutdown shutdown;
  SettableClock clock;
  ASSERT_TRUE(schedule_system_power(shutdown.runner, clock.record, "shutdown", 60));
  struct Step {
    std::uint64_t after_ms;
    PowerSchedule answer;
  };
  // With 1 ms left, the whole seconds come to 0 while active stays true. A caller must therefore
  // take active, and not a remaining time of 0, as the sign that nothing is pending.
  const PowerSchedule pending{true, "shutdown", 0, kNow + 60'000};
  // The steps share one record and depend on their order. The last one sets the clock back to
  // 59,999 ms, a moment that was still active two steps before, and so proves that the query at
  // 60,000 ms really cleared the record instead of just answering as if it had.
  const Step steps[] = {
      {0, {true, "shutdown", 60, kNow + 60'000}},
      {1, {true, "shutdown", 59, kNow + 60'000}},      // 59.999 s rounds down
      {58'500, {true, "shutdown", 1, kNow + 60'000}},
      {59'999, pending},                               // under a second left: still active
      {60'000, PowerSchedule{}},                       // the target itself has passed
      {59'999, PowerSchedule{}},                       // and the record stays clear
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.after_ms);
    // Each offset counts from kNow and not from the step before.
    clock.now = kNow + step.after_ms;
    auto answer = schedule_system_power(shutdown.runner, clock.record, "status", std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, step.answer);
  }
  EXPECT_EQ(clock.record.read(), ScheduledPowerAction::Record{});
  // The two runs are the abort and the schedule of the first call.
  EXPECT_EQ(shutdown.argv().size(), 2u);  // queries run nothing
}

TEST(PowerSchedule, ARestartReplacesAShutdownAndAFailureKeepsTheRecord) {
  ScriptedShutdown shutdown;
  SettableClock clock;
  ASSERT_TRUE(schedule_system_power(shutdown.runner, clock.record, "shutdown", 600));
  clock.now = kNow + 10'000;
  // The target counts from the moment of the new call: 10 s already passed plus 30 s of delay
  // gives kNow + 40,000, and nothing of the earlier 600 s remains.
  auto restart = schedule_system_power(shutdown.runner, clock.record, "restart", 30);
  ASSERT_TRUE(restart);
  EXPECT_EQ(*restart, (PowerSchedule{true, "restart", 30, kNow + 40'000}));
  EXPECT_EQ(shutdown.argv(), (std::vector<Args>{{"/a"}, {"/s", "/t", "600", "/f"}, {"/a"}, {"/r", "/t", "30", "/f"}}));

  // From here the abort still succeeds and the scheduling run fails.
  shutdown.schedule = win::RunOutput{1, "", "falhou"};
  EXPECT_EQ(schedule_system_power(shutdown.runner, clock.record, "shutdown", 900).error().text(), "falhou");
  // "?" is no known action, so it reads the record without running anything. The clock has not
  // moved since the restart was scheduled, hence the full 30 s.
  auto query = schedule_system_power(shutdown.runner, clock.record, "?", std::nullopt);
  ASSERT_TRUE(query);
  EXPECT_EQ(*query, (PowerSchedule{true, "restart", 30, kNow + 40'000}));

  auto cancel = schedule_system_power(shutdown.runner, clock.record, "cancel", std::nullopt);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(*cancel, PowerSchedule{});
  EXPECT_EQ(clock.record.read(), ScheduledPowerAction::Record{});
}

// Comparing the dumped text fixes the order of the keys as well as their names. A plain
// nlohmann::json would sort them and put "action" before "active".
TEST(PowerSchedule, KeysAndClockFormAreTheWireForm) {
  EXPECT_EQ(PowerSchedule{}.to_json().dump(), R"({"active":false,"action":"none","remainingSeconds":0,"targetEpochMs":0})");
  EXPECT_EQ(scheduled("restart", 5).to_json().dump(),
            R"({"active":true,"action":"restart","remainingSeconds":5,"targetEpochMs":1700000005123})");
  using std::chrono::system_clock;
  // Fractions are cut, not rounded, so 1,999 µs is 1 ms. Times before 1970 give 0, since a
  // negative count turned into an unsigned number would become a huge one.
  const struct {
    system_clock::duration since_1970;
    std::uint64_t ms;
  } times[] = {
      {std::chrono::milliseconds(kNow), kNow},
      {std::chrono::microseconds(1'999), 1},  // whole milliseconds of the fraction
      {std::chrono::seconds(-1), 0},          // before 1970
      {std::chrono::microseconds(-1), 0},
  };
  for (const auto& t : times) EXPECT_EQ(epoch_milliseconds(system_clock::time_point(t.since_1970)), t.ms);
}

// The power rows again on the default runner, with a shutdown first on PATH that
// leaves a marker whenever it is started: the runner must never start it.
TEST(PowerSchedule, TheDefaultRunnerNeverStartsAShutdownFoundOnPath) {
  pexolan::testing::PathTraps traps{"shutdown", "shutdown.exe"};
  // Made without a program table, unlike the runner in the service tests that is told where to
  // find sc.
  win::SystemRunner runner;
  // The trap is what an ordinary PATH lookup finds.
  auto lookup = runner.run(win::RunRequest{"sh", {"-c", "command -v shutdown"}});
  ASSERT_TRUE(lookup);
  // If the trap were not first on PATH, the final check would pass without proving anything, so
  // the test stops here. "command -v" prints the path without starting the program and leaves no
  // marker.
  ASSERT_EQ(lookup->out, traps.program("shutdown").string() + "\n");

  ScheduledPowerAction record;
  const std::string refused = std::string("Falha ao executar shutdown: ") + kPowerNotFound;
  // The delays cover a raised, a lowest, an absent and a long value; the refusal must read the
  // same for all of them.
  for (std::optional<std::uint32_t> delay : {std::optional<std::uint32_t>(0), std::optional<std::uint32_t>(5),
                                             std::optional<std::uint32_t>(), std::optional<std::uint32_t>(3600)}) {
    for (const char* action : {"shutdown", "restart"}) {
      auto answer = schedule_system_power(runner, record, action, delay);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), refused);
    }
  }
  // Cancel ignores that its abort could not be started, and the other two are queries. All three
  // answer with nothing scheduled, which also shows that the eight refused calls above left the
  // record clear.
  for (const char* action : {"cancel", "status", "Shutdown"}) {
    auto answer = schedule_system_power(runner, record, action, std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, PowerSchedule{});
  }
  // Both traps write to the same marker, so one check covers both names and every call in the
  // test.
  EXPECT_FALSE(traps.any_started());
}

// ---- Volume ----

struct Key {
  std::uint16_t vk;
  bool operator==(const Key&) const = default;
};

// The answer is in percent, the endpoint settings hold a scalar from 0 to 1. They are listed apart
// because they can disagree: when a value cannot be read back, the answer carries a substitute
// while the endpoint holds what was written.
struct VolumeCase {
  const char* name;
  win::EndpointVolumeSettings start;
  const char* action;
  std::optional<float> level;
  VolumeState answer;
  win::EndpointVolumeSettings after;
  std::vector<win::Call> failing = {};  // calls that fail every time
};

TEST(Volume, ActionsChangeTheEndpointAndAnswerWhatItHolds) {
  // Up from 0.98 would be 1.03 and is cut to 1.0. The halves 0.125 and 0.875 are exact in binary,
  // so 12.5 really is a tie; rounding to even would give 12 instead of 13. With an unreadable
  // scalar, up writes 0.5 + 0.05 = 0.55 yet answers 50, because the second read fails as well.
  const VolumeCase cases[] = {
      {"up at 98 % reaches 100 % and unmutes", {0.98f, true}, "up", std::nullopt, {100, false}, {1.0f, false}},
      {"up adds a twentieth", {0.5f, false}, "up", 10.0f, {55, false}, {0.55f, false}},
      {"down at 3 % reaches 0 % and keeps mute", {0.03f, true}, "down", std::nullopt, {0, true}, {0.0f, true}},
      {"down leaves an unmuted endpoint unmuted", {0.5f, false}, "down", std::nullopt, {45, false}, {0.45f, false}},
      {"set 150 is 100 % and unmutes", {0.4f, true}, "set", 150.0f, {100, false}, {1.0f, false}},
      {"set -10 is 0 % and keeps mute", {0.4f, true}, "set", -10.0f, {0, true}, {0.0f, true}},
      {"set 0 does not unmute", {0.4f, true}, "set", 0.0f, {0, true}, {0.0f, true}},
      {"set 37 is 37 %", {0.9f, true}, "set", 37.0f, {37, false}, {0.37f, false}},
      {"set without a level changes nothing", {0.4f, true}, "set", std::nullopt, {40, true}, {0.4f, true}},
      {"mute mutes", {0.6f, false}, "mute", std::nullopt, {60, true}, {0.6f, true}},
      {"mute unmutes", {0.6f, true}, "mute", std::nullopt, {60, false}, {0.6f, false}},
      {"Up is not an action", {0.6f, true}, "Up", std::nullopt, {60, true}, {0.6f, true}},
      {"half a percent rounds away from zero", {0.125f, false}, "status", std::nullopt, {13, false}, {0.125f, false}},
      {"and so does the next half", {0.875f, false}, "status", std::nullopt, {88, false}, {0.875f, false}},
      {"an unreadable scalar counts as half and reads back as 50", {0.9f, true}, "up", std::nullopt, {50, false},
       {0.55f, false}, {win::Call::GetMasterVolumeLevelScalar}},
      {"an unreadable mute state mutes and reads back as unmuted", {0.2f, false}, "mute", std::nullopt, {20, false},
       {0.2f, true}, {win::Call::GetMute}},
      {"a failing set is ignored", {0.2f, true}, "set", 80.0f, {20, false}, {0.2f, false},
       {win::Call::SetMasterVolumeLevelScalar}},
      {"a failing unmute is ignored", {0.2f, true}, "up", std::nullopt, {25, true}, {0.25f, true}, {win::Call::SetMute}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::Machine machine;
    machine.audio().set_endpoint_volume(c.start);
    // The faults are set after the starting volume, and they hit the calls of the code under test;
    // endpoint_volume() below still shows the true state.
    for (win::Call call : c.failing) machine.faults().fail(call, 0x80004005, 0);
    const int com_before = win::mf::com_initializations_on_this_thread();
    const VolumeState answer = control_system_volume(machine, c.action, c.level);
    EXPECT_EQ(answer, c.answer);
    const auto after = machine.audio().endpoint_volume();
    // A step such as 0.5 + 0.05 may differ from the literal 0.55 in its last bits, so the scalars
    // are compared with a float tolerance.
    EXPECT_FLOAT_EQ(after.scalar, c.after.scalar);
    EXPECT_EQ(after.muted, c.after.muted);
    EXPECT_EQ(machine.audio().last_volume_role(), win::DeviceRole::Multimedia);
    // While an endpoint can be activated no key may be pressed, not even when setting its level or
    // mute state fails.
    EXPECT_TRUE(machine.sent_input().empty());
    // Each COM initialisation made by the call must be undone before it returns, on the failing
    // paths too.
    EXPECT_EQ(win::mf::com_initializations_on_this_thread(), com_before);
  }
}

// Turns the sent input into the list of pressed keys and checks its form on the way. The key code
// itself is left for the caller to compare.
std::vector<std::uint16_t> pressed_keys(const win::Machine& machine) {
  std::vector<std::uint16_t> keys;
  for (const auto& batch : machine.sent_input()) {
    // One call per press: the key down, then the key up, nothing else in them.
    EXPECT_EQ(batch.size(), 2u);
    // A batch of another size has already failed the test; skipping it avoids reading past its
    // end.
    if (batch.size() != 2) continue;
    const auto down = win::decode_input(batch[0]);
    const auto up = win::decode_input(batch[1]);
    EXPECT_EQ(down, (win::InputFields{win::kInputKeyboard, 0, 0, 0, down.vk, 0, 0, 0, 0}));
    // The release must carry the key code of the press, or the key would stay down.
    EXPECT_EQ(up, (win::InputFields{win::kInputKeyboard, 0, 0, 0, down.vk, 0, win::kKeyEventKeyUp, 0, 0}));
    keys.push_back(down.vk);
  }
  return keys;
}

struct FallbackCase {
  const char* name;
  const char* action;
  std::optional<float> level;
  VolumeState answer;
  std::vector<std::uint16_t> keys;
};

TEST(Volume, WithoutAnEndpointTheVolumeKeysStandIn) {
  // These answers are made up, not measured: the given level comes back as it is, neither rounded
  // nor limited (12.5 and 150), and 50 stands in when there is none. Set presses nothing, as the
  // volume keys cannot reach a chosen level.
  const FallbackCase cases[] = {
      {"mute presses the mute key", "mute", std::nullopt, {50, true}, {kVkVolumeMute}},
      {"set 30 answers 30 and presses nothing", "set", 30.0f, {30, false}, {}},
      {"up answers the given level", "up", 12.5f, {12.5f, false}, {kVkVolumeUp}},
      {"down", "down", std::nullopt, {50, false}, {kVkVolumeDown}},
      {"set 150 is given back unchanged", "set", 150.0f, {150, false}, {}},
      {"other actions press nothing", "Mute", std::nullopt, {50, false}, {}},
  };
  // No endpoint, and an endpoint whose volume interface cannot be activated.
  for (bool present : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (present ? " (activation fails)" : " (no device)"));
      win::Machine machine;
      machine.audio().set_endpoint_present(present);
      if (present) machine.faults().fail(win::Call::ActivateEndpointVolume, 0x80070005, 0);
      const win::EndpointVolumeSettings start{0.7f, false};
      machine.audio().set_endpoint_volume(start);
      const int com_before = win::mf::com_initializations_on_this_thread();
      EXPECT_EQ(control_system_volume(machine, c.action, c.level), c.answer);
      EXPECT_EQ(pressed_keys(machine), c.keys);
      EXPECT_EQ(machine.audio().endpoint_volume(), start);
      EXPECT_EQ(win::mf::com_initializations_on_this_thread(), com_before);
    }
  }
}

TEST(Volume, AThreadAlreadyInAnotherApartmentKeepsItsCom) {
  win::Machine machine;
  machine.audio().set_endpoint_volume({0.5f, true});
  // The test itself puts the thread in a single-threaded apartment first, leaving one
  // initialisation that belongs to the caller.
  ASSERT_EQ(win::mf::co_initialize_ex(machine.graphics(), win::mf::Apartment::ApartmentThreaded), win::kSOk);
  EXPECT_EQ(control_system_volume(machine, "up", std::nullopt), (VolumeState{55, false}));
  // The call's own initialisation failed with RPC_E_CHANGED_MODE: nothing to undo.
  EXPECT_EQ(win::mf::com_initializations_on_this_thread(), 1);
  // The same balance has to hold on the path that falls back to the volume keys.
  machine.audio().set_endpoint_present(false);
  EXPECT_EQ(control_system_volume(machine, "mute", std::nullopt), (VolumeState{50, true}));
  EXPECT_EQ(win::mf::com_initializations_on_this_thread(), 1);
  win::mf::co_uninitialize();
  EXPECT_EQ(win::mf::com_initializations_on_this_thread(), 0);
}

TEST(Volume, TheLevelIsTheFloatsShortestDecimal) {
  // Widened to double, 33.3f would be written as 33.29999923706055, so the number has to be
  // shortened as a float. JSON has no infinity, which is why that level becomes null.
  const struct {
    VolumeState state;
    const char* json;
  } cases[] = {
      {{100, false}, R"({"level":100.0,"muted":false})"},
      {{33.3f, true}, R"({"level":33.3,"muted":true})"},
      {{-0.5f, false}, R"({"level":-0.5,"muted":false})"},
      {{std::numeric_limits<float>::infinity(), false}, R"({"level":null,"muted":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.state.to_json().dump(), c.json);
}

}  // namespace
}  // namespace pexolan::system
