/*
 * Drives the loopback engine against a simulated machine and checks it through its console lines,
 * log lines, events and counters of open clients. The engine tests start a CaptureRun, wait for
 * the line that marks the wanted state, stop the run and then compare, because the console is
 * complete only once the thread is joined. Targets are real child processes, while the audio
 * sessions carrying their pids are simulated. The activation tests call the opening functions
 * directly under a clock moved by hand, and the last tests cover replacing a capture and closing
 * its event gate.
 */
#include "audio/audio_engine.h"
#include "audio/audio_event_gate.h"
#include "audio/audio_loopback.h"
#include "audio/audio_streams.h"
#include "audio_capture_run.h"
#include "audio_children.h"
#include "common/log.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/graphics/timer_resolution.h"
#include "platform/win/machine/clock.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/core_audio.h"
#include "platform/win/media/media_foundation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace pexolan::audio {
namespace {

using namespace std::chrono_literals;
using pexolan::audio::testing::CaptureRun;
using pexolan::audio::testing::config;
using pexolan::audio::testing::LogRecorder;
using pexolan::testing::eventually;

// Builds a console line as the engine prints it, newline included, for exact comparison. wait_line
// adds the newline itself, so it is given the bare text instead.
std::string line(std::string text) { return "[Audio Loopback] " + text + "\n"; }


TEST(LoopbackEngine, MasterLoopbackModesPrintTheirLinesAndStreamBlocks) {
  struct Case {
    AudioConfig config;
    std::vector<std::string> lines;
  };
  // The mode is compared by case: "FULL" is expected to behave as exclude with no targets, and
  // only "full" takes the direct path. A name that matches no process leaves 0 roots, which also
  // ends in the master loopback.
  const Case cases[] = {
      {config("exclude"),
       {line("Mode: EXCLUDE. Resolved 0 excluded root(s): []"),
        line("Exclude mode with 0 targets; capturing all audio via master loopback.")}},
      {config("FULL"),
       {line("Mode: EXCLUDE. Resolved 0 excluded root(s): []"),
        line("Exclude mode with 0 targets; capturing all audio via master loopback.")}},
      {config("full"), {line("Mode: FULL. Activating master loopback.")}},
      {config("exclude", {"no-such-program-here"}),
       {line("Mode: EXCLUDE. Resolved 0 excluded root(s): []"),
        line("Exclude mode with 0 targets; capturing all audio via master loopback.")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.mode);
    CaptureRun run;
    run.audio().add_session({4242, win::kAudioSessionStateActive, {}});
    run.start(c.config);
    ASSERT_TRUE(run.wait_line("[Audio Loopback] Initialized with 1 active capture client(s) (48000 Hz, 2 ch, bits: 32)"));
    // Several blocks show that the stream keeps running, not just that it opened.
    ASSERT_TRUE(eventually([&] { return run.events() >= 3; }));
    run.stop();
    auto expected = c.lines;
    expected.push_back(line("Initialized with 1 active capture client(s) (48000 Hz, 2 ch, bits: 32)"));
    expected.push_back(line("Audio loopback stopped cleanly."));
    // Compares the whole console, so an extra or reordered line fails too. It needs the stop()
    // above, which joins the thread and with it the last line.
    EXPECT_EQ(run.console(), expected);
    EXPECT_EQ(run.audio().live_clients(), 0u);
    // The run raises the system timer's resolution for its own time at most; the count has to be
    // back at zero after it.
    EXPECT_EQ(win::raised_timer_periods(), 0);
  }
}

// Each chain is a root with one child, so the tests can tell whether the engine reports the root
// or the process that was matched.
TEST(LoopbackEngine, ExcludeModesChooseSingleOrMultiExclusion) {
  pexolan::testing::TempDir dir;
  audio::testing::ChildChain discord(dir, "Discord.exe", 2);
  audio::testing::ChildChain slack(dir, "Slack.exe", 2);
  const std::uint32_t own = static_cast<std::uint32_t>(::getpid());
  {
    SCOPED_TRACE("one target");
    CaptureRun run;
    run.start(config("exclude", {"discord"}));
    ASSERT_TRUE(run.wait_line("[Audio Loopback] Initialized with 1 active capture client(s) (48000 Hz, 2 ch, bits: 32)"));
    run.stop();
    EXPECT_EQ(run.console()[0], line("Mode: EXCLUDE. Resolved 1 excluded root(s): [" + std::to_string(discord.root()) + "]"));
    EXPECT_EQ(run.console()[1], line("Exclude mode with 1 target (PID " + std::to_string(discord.root()) +
                                     "). Activating native WASAPI exclude loopback."));
  }
  {
    SCOPED_TRACE("the program itself, named");
    CaptureRun run;
    // Named by its other name: any other instance of this program on the machine
    // ("pexolan", as other test runs start it) would match "pexolan" too.
    run.start(config("exclude", {" Kimbrask "}));
    ASSERT_TRUE(run.wait_line("[Audio Loopback] Initialized with 1 active capture client(s) (48000 Hz, 2 ch, bits: 32)"));
    run.stop();
    // The blanks around the name do not keep it from matching: the one root found is this test
    // process.
    EXPECT_EQ(run.console()[0], line("Mode: EXCLUDE. Resolved 1 excluded root(s): [" + std::to_string(own) + "]"));
  }
  {
    SCOPED_TRACE("two targets, one of them the program by its pid: session inversion");
    CaptureRun run;
    // Of the four sessions, two belong to excluded programs: this process and Discord's child.
    // Slack's child is the one to capture, and pid 2 must not show up in the discovered list
    // either.
    for (std::uint32_t pid : {own, discord.pids()[1], slack.pids()[1], 2u})
      run.audio().add_session({pid, win::kAudioSessionStateActive, {}});
    run.start(config("exclude", {"discord"}, {own}));
    ASSERT_TRUE(run.wait_line("[Audio Loopback] Initialized with 1 active capture client(s) (48000 Hz, 2 ch, bits: 32)"));
    run.stop();
    // The session was registered under Slack's child, yet the lines are expected to name the root
    // of its chain.
    const std::string s = std::to_string(slack.root());
    const auto lines = run.console();
    ASSERT_GE(lines.size(), 4u);
    // The root found by name comes before the one given by pid; the list is compared as text, so
    // this order matters.
    EXPECT_EQ(lines[0], line("Mode: EXCLUDE. Resolved 2 excluded root(s): [" + std::to_string(discord.root()) + ", " +
                             std::to_string(own) + "]"));
    EXPECT_EQ(lines[1], line("Multi-exclude mode active for 2 apps. Using dynamic session inversion."));
    EXPECT_EQ(lines[2], line("Discovered 1 non-excluded active audio sessions to capture: [" + s + "]"));
    EXPECT_EQ(lines[3], line("Multi-exclude: Capturing non-excluded session PID " + s));
  }
  {
    SCOPED_TRACE("single exclusion that cannot be activated falls back to the master loopback");
    // Declared before the run, so it is destroyed after it: the sink stays in place until the
    // engine's thread has been joined.
    LogRecorder log;
    CaptureRun run;
    // Makes the process exclusion fail to open. The run is still expected to reach 1 active
    // client, now through the master loopback.
    run.machine().faults().fail(win::Call::ActivateAudioInterfaceAsync, win::kEFail);
    run.start(config("exclude", {"discord"}));
    ASSERT_TRUE(run.wait_line("[Audio Loopback] Initialized with 1 active capture client(s) (48000 Hz, 2 ch, bits: 32)"));
    run.stop();
    EXPECT_EQ(log.taken(), std::vector<std::string>{"WARN audio.loopback Process exclusion capture failed; fallback=master loopback"});
  }
}

// Starts with no matching process, so everything captured here comes from the updates made during
// the run.
TEST(LoopbackEngine, IncludeFollowsTargetsThatStartAndExit) {
  pexolan::testing::TempDir dir;
  CaptureRun run;
  run.start(config("include", {"zoomish"}));
  ASSERT_TRUE(run.wait_line("[Audio Loopback] Initialized with 0 active capture client(s) (48000 Hz, 2 ch, bits: 32)"));
  EXPECT_EQ(run.console()[0], line("Mode: INCLUDE. Resolved 0 target root(s): []"));
  EXPECT_EQ(run.console()[1],
            line("Mode: INCLUDE with 0 running targets; audio will be captured dynamically as targets start."));
  auto target = std::make_unique<audio::testing::ChildChain>(dir, "Zoomish.exe", 2);
  // The session belongs to the child, but the line awaited next names the root, as the engine is
  // expected to walk up the chain.
  run.audio().add_session({target->pids()[1], win::kAudioSessionStateActive, {}});
  ASSERT_TRUE(run.wait_line("[Audio Loopback] Dynamically captured audio session PID " + std::to_string(target->root())));
  ASSERT_TRUE(eventually([&] { return run.events() >= 3; }));
  // Two processes match the name, yet they form one chain and must share one stream.
  EXPECT_EQ(run.audio().started_streams(), 1u);
  target->kill_all();
  // Released at the first update that no longer lists it as alive.
  ASSERT_TRUE(eventually([&] { return run.audio().live_clients() == 0; }));
  run.stop();
  EXPECT_EQ(run.console().back(), line("Audio loopback stopped cleanly."));
}

// A session pid with no process record has no root to look up. It must be taken once at the start
// and then kept, not dropped and opened again at every update.
TEST(LoopbackEngine, ASessionWhoseProcessIsNotInTheTableIsCapturedOnce) {
  pexolan::testing::TempDir dir;
  audio::testing::ChildChain discord(dir, "Discord.exe", 2);
  const std::uint32_t own = static_cast<std::uint32_t>(::getpid());
  constexpr std::uint32_t kUnlisted = 4'000'001;  // above any pid this machine hands out
  CaptureRun run;
  run.audio().add_session({kUnlisted, win::kAudioSessionStateActive, {}});
  // Two excluded roots put the engine into session inversion, the mode that captures the sessions
  // left over one by one.
  run.start(config("exclude", {"discord"}, {own}));
  ASSERT_TRUE(run.wait_line("[Audio Loopback] Multi-exclude: Capturing non-excluded session PID " + std::to_string(kUnlisted)));
  // A session that starts later is taken by a watcher update, the same update that
  // would have dropped and reopened the unlisted one.
  audio::testing::ChildChain later(dir, "Later.exe", 1);
  run.audio().add_session({later.root(), win::kAudioSessionStateActive, {}});
  ASSERT_TRUE(run.wait_line("[Audio Loopback] Dynamically captured audio session PID " + std::to_string(later.root())));
  run.stop();
  for (const std::string& l : run.console()) {
    EXPECT_NE(l, line("Dynamically captured audio session PID " + std::to_string(kUnlisted)));
  }
  // One activation for the unlisted session and one for the later program; reopening the unlisted
  // one would make it 3.
  EXPECT_EQ(run.audio().activations_requested(), 2u);
  EXPECT_EQ(run.audio().live_clients(), 0u);
}

TEST(LoopbackEngine, IncludeStartsAtMostSixtyFourStreams) {
  pexolan::testing::TempDir dir;
  CaptureRun run;
  run.start(config("include", {"capx"}));
  ASSERT_TRUE(run.wait_line("[Audio Loopback] Initialized with 0 active capture client(s) (48000 Hz, 2 ch, bits: 32)"));
  std::vector<std::unique_ptr<audio::testing::ChildChain>> targets;
  // 66 separate programs, capx0 to capx65, all match "capx", two more than the limit. Each is a
  // chain of one process, so each is a root of its own.
  for (int i = 0; i < 66; ++i)
    targets.push_back(std::make_unique<audio::testing::ChildChain>(dir, "capx" + std::to_string(i), 1));
  // Waits for exactly 64. The peak compared after the stop also catches a moment above the limit
  // that this polling could miss.
  ASSERT_TRUE(eventually([&] { return run.audio().started_streams() == 64; }, 30s));
  run.stop();
  // Every chain ran the whole time: never more than 64 streams were open.
  EXPECT_EQ(run.audio().peak_started_streams(), 64u);
}

// Each bad format must end the run by itself, with one error in the log and nothing on the
// console, not even the line about stopping.
TEST(LoopbackEngine, UnsupportedFormatsEndTheRunBeforeAnyStream) {
  struct Case {
    win::WaveFormat format;
    std::string error;
  };
  win::WaveFormat short_extensible = win::WaveFormat::extensible(win::kSubtypePcm, 2, 48000, 16);
  // The extensible format needs at least 22 extra bytes. With 21 its subtype cannot be relied on,
  // so the error names the outer tag, 65534, instead of the subtype.
  short_extensible.cb_size = 21;
  // The last rate is the nearest one below the limit: a block lasts 10 ms, so 99 Hz gives 0.99
  // frames, less than one whole frame.
  const Case cases[] = {
      {win::WaveFormat::extensible(win::FormatGuid{7, 0, 0x10, {}}, 2, 48000, 32), "ERROR audio.loopback Unsupported extensible device mix subtype"},
      {short_extensible, "ERROR audio.loopback Unsupported device mix format tag=65534; capture cannot decode audio safely"},
      {win::WaveFormat::make(2, 2, 48000, 16), "ERROR audio.loopback Unsupported device mix format tag=2; capture cannot decode audio safely"},
      {win::WaveFormat::make(win::kWaveFormatPcm, 2, 0, 16), "ERROR audio.loopback Unsupported device mix rate=0Hz; capture cannot mix or resample it safely"},
      {win::WaveFormat::make(win::kWaveFormatIeeeFloat, 2, 99, 32), "ERROR audio.loopback Unsupported device mix rate=99Hz; capture cannot mix or resample it safely"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A new recorder for each case empties the lines, so the comparison below sees this case's
    // error alone.
    LogRecorder log;
    CaptureRun run;
    run.audio().set_mix_format(c.format);
    run.start(config("exclude"));
    // No stop() is called before this: the wait passes only if the engine returns on its own.
    ASSERT_TRUE(eventually([&] { return run.ended(); }));
    EXPECT_TRUE(run.console().empty());
    EXPECT_EQ(log.taken(), std::vector<std::string>{c.error});
    EXPECT_EQ(run.audio().live_clients(), 0u);
    EXPECT_EQ(win::mf::com_initializations_on_this_thread(), 0);
    EXPECT_EQ(win::raised_timer_periods(), 0);
  }
  // 100 Hz is one frame per block: it runs.
  CaptureRun slow;
  // The lowest rate that is accepted, next to the 99 Hz refused above.
  slow.audio().set_mix_format(win::WaveFormat::make(win::kWaveFormatIeeeFloat, 2, 100, 32));
  slow.start(config("full"));
  EXPECT_TRUE(slow.wait_line("[Audio Loopback] Initialized with 1 active capture client(s) (100 Hz, 2 ch, bits: 32)"));
}

TEST(LoopbackEngine, DownmixesAndResamplesSixChannelFloatAt44100) {
  CaptureRun run;
  // Neither the channel count nor the rate is that of the other tests: 44100 Hz gives 441 frames
  // in a 10 ms block, against 480 at 48000 Hz.
  run.audio().set_mix_format(win::WaveFormat::make(win::kWaveFormatIeeeFloat, 6, 44100, 32));
  run.audio().add_session({4242, win::kAudioSessionStateActive, {}});
  run.start(config("full"));
  ASSERT_TRUE(run.wait_line("[Audio Loopback] Initialized with 1 active capture client(s) (44100 Hz, 6 ch, bits: 32)"));
  ASSERT_TRUE(eventually([&] { return run.events() >= 5; }));
}

TEST(LoopbackEngine, MissingEndpointFallsBackToTheStandardFormatWithNoStream) {
  LogRecorder log;
  CaptureRun run;
  // With no endpoint there is no mix format to read. The engine falls back to 16-bit stereo, hence
  // "bits: 16" below, and stays up with 0 clients until it is stopped.
  run.audio().set_endpoint_present(false);
  run.start(config("full"));
  ASSERT_TRUE(run.wait_line("[Audio Loopback] Initialized with 0 active capture client(s) (48000 Hz, 2 ch, bits: 16)"));
  run.stop();
  EXPECT_EQ(log.taken(), std::vector<std::string>{"WARN audio.loopback Device mix format unavailable; fallback=48000Hz stereo"});
}

TEST(LoopbackEngine, AFailedWaitEndsTheRunNormally) {
  CaptureRun run;
  // Fails the wait the engine's loop sleeps in. The run must then leave by its normal way out: the
  // closing line is printed and the clients are released.
  run.machine().graphics().media->faults().fail(win::mf::Fault::at(win::mf::Call::WaitForMultipleObjects), win::kEFail);
  run.start(config("full"));
  ASSERT_TRUE(eventually([&] { return run.ended(); }));
  EXPECT_EQ(run.console().back(), line("Audio loopback stopped cleanly."));
  EXPECT_EQ(run.audio().live_clients(), 0u);
}

TEST(LoopbackEngine, StopsWithinOneIdleRoundOnTheTestClock) {
  // Nothing advances this clock, so a round that slept for clock time would never return and the
  // join in stop() would hang.
  auto clock = std::make_shared<win::ManualClock>();
  CaptureRun run(clock);
  run.audio().set_endpoint_present(false);
  run.start(config("full"));
  ASSERT_TRUE(run.wait_line("[Audio Loopback] Initialized with 0 active capture client(s) (48000 Hz, 2 ch, bits: 16)"));
  // The clock never moves: the idle round ends on the cleared flag, not on time.
  run.stop();
  EXPECT_EQ(run.console().back(), line("Audio loopback stopped cleanly."));
}

class ActivationTest : public ::testing::Test {
 protected:
  // Must stay above machine: members are initialized in the order they are declared, and the
  // machine's initializer reads the clock.
  std::shared_ptr<win::ManualClock> clock = std::make_shared<win::ManualClock>();
  win::Machine machine{[this] {
    win::MachineOptions options;
    options.clock = clock;
    return options;
  }()};
};

TEST_F(ActivationTest, ACompletionThatNeverComesTimesOutAfterThreeSecondsOfTheClock) {
  machine.audio().script_activation({win::ActivationScript::Kind::Never});
  // Only a starting value: the thread overwrites it, and the test reads it after the join.
  Result<std::shared_ptr<win::AudioClient>> result = fail("");
  std::atomic<bool> done{false};
  std::thread activating([&] {
    result = activate_process_loopback(machine, 77, false);
    done = true;
  });
  // The clock may move only once the request is out; time passed earlier would be counted in moved
  // without having been waited for.
  ASSERT_TRUE(eventually([&] { return machine.audio().activations_requested() == 1; }));
  // Moved on in steps of 100 ms until the wait gives up: never before 3 s.
  std::chrono::milliseconds moved{0};
  // The condition does the work itself: each poll that finds the call unfinished moves the clock
  // one step. At least 30 steps are needed to reach 3 s.
  ASSERT_TRUE(eventually([&] {
    if (done.load()) return true;
    clock->advance(100ms);
    moved += 100ms;
    machine.time_changed();
    return false;
  }, 60s));
  EXPECT_GE(moved, 3000ms);
  activating.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Audio activation timeout: Timeout");
}

TEST_F(ActivationTest, ALateCompletionFindsTheReceiverGoneAndItsClientIsReleased) {
  // The completion is due at 4 s, one second after the caller gives up at 3 s.
  machine.audio().script_activation({win::ActivationScript::Kind::Late, 4s});
  std::thread activating([&] {
    auto result = activate_process_loopback(machine, 77, false);
    EXPECT_EQ(result.error().text(), "Audio activation timeout: Timeout");
  });
  ASSERT_TRUE(eventually([&] { return machine.audio().activations_requested() == 1; }));
  // Exactly the time limit: the caller times out while the completion is still a second away.
  clock->advance(3s);
  machine.time_changed();
  activating.join();
  clock->advance(1s);
  machine.time_changed();
  // Wait for the delivery first. Before it, a count of 0 live clients could simply mean that the
  // late client does not exist yet.
  ASSERT_TRUE(eventually([&] { return machine.audio().completions_delivered() == 1; }));
  EXPECT_TRUE(eventually([&] { return machine.audio().live_clients() == 0; }));
}

TEST_F(ActivationTest, CompletionsTwiceFailedOrWithoutOperation) {
  // The second completion must do no harm: the first has already given the caller its client.
  machine.audio().script_activation({win::ActivationScript::Kind::Twice});
  auto twice = activate_process_loopback(machine, 77, true);
  ASSERT_TRUE(twice);
  EXPECT_TRUE(eventually([&] { return machine.audio().completions_delivered() == 2; }));
  // Overwriting the result lets go of the client it held; only then can the count fall to 0.
  twice = fail("");
  EXPECT_EQ(machine.audio().live_clients(), 0u);

  // The two failures differ in where they sit. Here reading the result works and the activation's
  // own code is bad; in the next script reading the result fails, so hr stays 0.
  machine.audio().script_activation({win::ActivationScript::Kind::Failed, 0ms, win::kAudclntEDeviceInvalidated});
  EXPECT_EQ(activate_process_loopback(machine, 77, false).error().text(),
            "Audio activation failed: op.GetActivateResult=Ok, hr=0x88890004");
  machine.audio().script_activation({win::ActivationScript::Kind::Failed, 0ms, win::kSOk, win::kEFail});
  EXPECT_EQ(activate_process_loopback(machine, 77, false).error().text(),
            "Audio activation failed: op.GetActivateResult=Err(" + win::hresult_text(win::kEFail) + "), hr=0x00000000");
  machine.audio().script_activation({win::ActivationScript::Kind::NullOperation});
  EXPECT_EQ(activate_process_loopback(machine, 77, false).error().text(), "ActivateCompleted called with None operation");
  // Here the call itself is refused, so the error comes from the call and not from a completion.
  machine.faults().fail(win::Call::ActivateAudioInterfaceAsync, win::kEOutOfMemory);
  EXPECT_EQ(activate_process_loopback(machine, 77, false).error().text(),
            "ActivateAudioInterfaceAsync failed: " + win::hresult_text(win::kEOutOfMemory));
}

TEST_F(ActivationTest, EachFailingOpeningStepNamesItselfAndThePidAndReleasesTheClient) {
  struct Case {
    win::Call call;
    std::string step;
  };
  // The steps are in the order in which a stream is opened, and the text names the step rather
  // than the call: GetCaptureClient is reported as "GetService".
  const Case cases[] = {{win::Call::AudioClientInitialize, "Initialize"},
                        {win::Call::SetEventHandle, "SetEventHandle"},
                        {win::Call::GetCaptureClient, "GetService"},
                        {win::Call::AudioClientStart, "Start"}};
  const win::WaveFormat format = machine.audio().mix_format();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // Opened anew for each case, because open_loopback_stream takes the client over.
    auto client = open_default_render_client(machine);
    ASSERT_TRUE(client);
    // All cases share one machine, so a fault has to be spent within its own case. If the
    // Initialize fault lingered, the SetEventHandle case would report Initialize.
    machine.faults().fail(c.call, win::kEFail);
    auto stream = open_loopback_stream(machine, std::move(*client), format, 0);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().text(), c.step + " failed for PID 0: " + win::hresult_text(win::kEFail));
    // The client was moved into the failed call, so nobody else can release it.
    EXPECT_EQ(machine.audio().live_clients(), 0u);
  }
}

// ---- Capture control ----

TEST(LoopbackCaptureControl, StartReplacesTheRunningCaptureAndStopNeverWaits) {
  LoopbackCaptureControl control;
  std::atomic<int> live{0};
  std::vector<RunningFlag> flags;
  std::mutex mutex;
  // Stands in for a capture: it counts itself as live and runs until its own flag is cleared,
  // which shows whose flag the control touches.
  auto body = [&](AudioConfig, RunningFlag running) {
    ++live;
    {
      std::lock_guard lock(mutex);
      flags.push_back(running);
    }
    while (running->load()) std::this_thread::sleep_for(1ms);
    --live;
  };
  EXPECT_TRUE(control.start(body, std::nullopt));
  EXPECT_TRUE(control.start(body, config("full")));
  // Both bodies must have started before live is checked. Otherwise a count of 1 could mean that
  // the second has not begun, not that the first has ended.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return flags.size() == 2;
  }));
  // The first one's flag was cleared; it ends by itself.
  ASSERT_TRUE(eventually([&] { return live.load() == 1; }));
  EXPECT_TRUE(control.stop());
  // Stopping again with nothing left to stop still answers true.
  EXPECT_TRUE(control.stop());
  // The threads must be gone before the test returns, as the body holds references to live, flags
  // and mutex.
  EXPECT_TRUE(control.join(10s));
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(control.threads(), 0u);
}

TEST(LoopbackCaptureControl, ClosingTheGateAtExitStopsEveryEmitBeforeTheShellGoes) {
  // A capture whose last rounds still run when the application closes: after the
  // close, no emit reaches the shell's side any more.
  std::atomic<bool> shell_alive{true};
  std::atomic<int> after_close{0};
  // The gate's target plays the shell: it counts each event that arrives after the shell is marked
  // as gone.
  auto gate = std::make_shared<AudioEventGate>([&](std::string_view, std::string_view, const OrderedJson&) {
    if (!shell_alive.load()) ++after_close;
  });
  LoopbackCaptureControl control;
  control.start(
      [gate](AudioConfig, RunningFlag running) {
        // Keeps emitting a little after its flag was cleared, as a last round does.
        for (int after = 0; after < 200; after += running->load() ? 0 : 1) {
          (void)gate->emit_to_window("main", kAudioStreamEvent, OrderedJson::object());
        }
      },
      std::nullopt);
  // Only clears the flag. The body counts from then on and tries about 200 more emits, which
  // overlap with the close below.
  control.stop();
  EXPECT_TRUE(gate->close(3s));
  // Set only after close() has returned, so an emit the gate still lets through from here on is
  // counted.
  shell_alive = false;
  // Joining first makes sure that the trailing emits have all been tried before the count is read.
  EXPECT_TRUE(control.join(10s));
  EXPECT_EQ(after_close.load(), 0);
}

}  // namespace
}  // namespace pexolan::audio
