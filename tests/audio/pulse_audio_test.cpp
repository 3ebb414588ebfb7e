// The capture on a real sound server: a private PulseAudio server with a null sink,
// two process trees whose sox children play different tones into it, and the
// loopback engine's
// blocks measured with ffmpeg (level through a narrow band at each tone, frequency
// from the zero crossings).
#include "audio/audio_process_list.h"
#include "audio_capture_run.h"
#include "common/encoding.h"
#include "common/log.h"
#include "fixtures.h"
#include "platform/win/desktop/x_desktop.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/core_audio.h"
#include "platform/win/media/pulse_audio.h"
#include "pulse_server.h"
#include "requirements.h"
#include "shell/lib_app_states.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <tuple>

namespace pexolan::audio {
namespace {

using pexolan::audio::testing::CaptureRun;
using pexolan::audio::testing::config;
using pexolan::audio::testing::LogRecorder;
using pexolan::testing::eventually;
using pexolan::testing::PulseServer;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr double kToneA = 440.0;
constexpr double kToneB = 1250.0;
constexpr double kAmplitude = 0.5;  // a sine of peak 0.5 has an RMS level of -9.03 dBFS
constexpr double kToneLevel = -9.03;
// Blocks left out while the streams settle, then the blocks measured (one second).
constexpr std::size_t kSettleBlocks = 30;
constexpr std::size_t kMeasuredBlocks = 100;

struct Measure {
  double rms_db = 0;
  double frequency = 0;  // from the zero-crossing rate of a 48 kHz signal
};

// ffmpeg's astats over interleaved 48 kHz stereo f32 samples, after a narrow band
// around `band` (three cascaded band-passes) when one is given.
Measure measure(const std::filesystem::path& raw, std::optional<double> band) {
  std::string filters;
  if (band) {
    for (int i = 0; i < 3; ++i) filters += fmt::format("bandpass=f={}:t=q:w=5,", *band);
  }
  filters += "astats=measure_perchannel=RMS_level+Zero_crossings_rate:measure_overall=none";
  const auto run = pexolan::testing::run_process(
      kFfmpeg, {"-hide_banner", "-nostats", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", raw.string(), "-af",
                filters, "-f", "null", "-"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  Measure m;
  std::smatch found;
  if (std::regex_search(run.err, found, std::regex("RMS level dB: (-?[0-9.]+|-inf)"))) {
    m.rms_db = found[1] == "-inf" ? -200.0 : std::stod(found[1]);
  } else {
    ADD_FAILURE() << "no RMS level in: " << run.err;
  }
  if (std::regex_search(run.err, found, std::regex("Zero crossings rate: ([0-9.]+)"))) {
    m.frequency = std::stod(found[1]) * 48000.0 / 2.0;
  } else {
    ADD_FAILURE() << "no zero-crossing rate in: " << run.err;
  }
  return m;
}

// The measured blocks' samples, as ffmpeg reads them.
void write_blocks(const std::vector<OrderedJson>& blocks, const std::filesystem::path& raw) {
  std::ofstream out(raw, std::ios::binary);
  for (std::size_t i = kSettleBlocks; i < kSettleBlocks + kMeasuredBlocks && i < blocks.size(); ++i) {
    auto pcm = base64_decode(blocks[i]["pcm_base64"].get<std::string>());
    ASSERT_TRUE(pcm) << "block " << i;
    ASSERT_EQ(blocks[i]["sample_rate"], 48000);
    ASSERT_EQ(blocks[i]["channels"], 2);
    out.write(reinterpret_cast<const char*>(pcm->data()), static_cast<std::streamsize>(pcm->size()));
  }
}

// What the sound server's tests need and this machine may lack.
std::optional<std::string> missing_tools() {
  if (auto missing = pexolan::testing::missing_programs(
          {pexolan::testing::kPulseaudioProgram, pexolan::testing::kSoxProgram, kFfmpeg})) {
    return missing;
  }
  return pexolan::testing::sox_without_pulse();
}

class PulseBacking : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missing_tools()) PEXOLAN_SKIP_OR_FAIL(*missing);
    auto started = PulseServer::start();
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    auto a = server_->play_tone(kToneA, kAmplitude);
    ASSERT_TRUE(a) << a.error().text();
    tone_a_.emplace(std::move(*a));
    auto b = server_->play_tone(kToneB, kAmplitude);
    ASSERT_TRUE(b) << b.error().text();
    tone_b_.emplace(std::move(*b));
  }
  // Until both sox processes' sink inputs are sessions of the machine's endpoint.
  ::testing::AssertionResult wait_for_players(win::Machine& machine) {
    std::set<std::uint32_t> pids;
    if (eventually([&] {
          sox_a_ = tone_a_->player();
          sox_b_ = tone_b_->player();
          pids = list_audio_session_pids(machine);
          return sox_a_ && sox_b_ && pids.count(*sox_a_) == 1 && pids.count(*sox_b_) == 1;
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "sessions: " << fmt::format("{}", fmt::join(pids, ", "));
  }

  pexolan::testing::TempDir dir_;
  std::unique_ptr<PulseServer> server_;
  std::optional<pexolan::testing::TonePlayer> tone_a_;
  std::optional<pexolan::testing::TonePlayer> tone_b_;
  std::optional<std::uint32_t> sox_a_;
  std::optional<std::uint32_t> sox_b_;
};

// The whole output, one player's tree (named by its root, the shell, while the sound
// is its sox child's), and everything but that tree: each tone is in the capture at
// its own level exactly when the mode takes its player. Leaving out this program's
// own tree takes both players' sink inputs into one client, mixed there.
TEST_F(PulseBacking, CapturesTheOutputAndEachApplicationAlone) {
  enum class Target { None, A, ThisProgram };
  struct Case {
    const char* name;
    std::string mode;
    Target target;
    bool hears_a;
    bool hears_b;
  };
  const Case cases[] = {
      {"full", "full", Target::None, true, true},
      {"include A", "include", Target::A, true, false},
      {"exclude A", "exclude", Target::A, false, true},
      {"exclude this program", "exclude", Target::ThisProgram, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRun run;
    auto backed = win::back_with_pulse_server(run.machine(), server_->address());
    ASSERT_TRUE(backed) << backed.error().text();
    ASSERT_TRUE(wait_for_players(run.machine()));
    std::vector<std::uint32_t> pids;
    if (c.target == Target::A) pids.push_back(tone_a_->root());
    if (c.target == Target::ThisProgram) pids.push_back(static_cast<std::uint32_t>(::getpid()));
    run.start(config(c.mode, {}, pids));
    ASSERT_TRUE(eventually([&] { return run.events() >= kSettleBlocks + kMeasuredBlocks; }))
        << "blocks: " << run.events();
    run.stop();
    const auto raw = dir_ / (std::string(c.name) + ".f32");
    write_blocks(run.payloads(), raw);
    const Measure at_a = measure(raw, kToneA);
    const Measure at_b = measure(raw, kToneB);
    for (const auto& [hears, level, tone] : {std::tuple{c.hears_a, at_a.rms_db, kToneA},
                                             std::tuple{c.hears_b, at_b.rms_db, kToneB}}) {
      SCOPED_TRACE(fmt::format("{} Hz", tone));
      if (hears) {
        EXPECT_NEAR(level, kToneLevel, 1.5);
      } else {
        EXPECT_LT(level, -40.0);
      }
    }
    if (c.hears_a != c.hears_b) {
      const double tone = c.hears_a ? kToneA : kToneB;
      const Measure whole = measure(raw, std::nullopt);
      EXPECT_NEAR(whole.frequency, tone, tone * 0.02);
      EXPECT_NEAR(whole.rms_db, kToneLevel, 1.5);
    }
  }
}

// The endpoint's mix format is the default sink's rate, channels and integer layout
// (other layouts as 32-bit float), and the capture reads each of them to the same
// tone at the same level.
TEST(PulseSinkFormats, TheMixFormatIsTheSinksAndEveryLayoutCapturesTheTone) {
  if (auto missing = missing_tools()) PEXOLAN_SKIP_OR_FAIL(*missing);
  struct Case {
    std::string sink;
    win::WaveFormat format;
  };
  const Case cases[] = {
      {"format=s16le rate=44100", win::WaveFormat::make(win::kWaveFormatPcm, 2, 44100, 16)},
      {"format=s24le rate=48000", win::WaveFormat::make(win::kWaveFormatPcm, 2, 48000, 24)},
      {"format=s32le rate=96000", win::WaveFormat::make(win::kWaveFormatPcm, 2, 96000, 32)},
      {"format=float32le rate=48000", win::WaveFormat::make(win::kWaveFormatIeeeFloat, 2, 48000, 32)},
      {"format=s16be rate=32000", win::WaveFormat::make(win::kWaveFormatIeeeFloat, 2, 32000, 32)},
  };
  pexolan::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sink);
    auto server = PulseServer::start(c.sink);
    ASSERT_TRUE(server) << server.error().text();
    CaptureRun run;
    auto backed = win::back_with_pulse_server(run.machine(), (*server)->address());
    ASSERT_TRUE(backed) << backed.error().text();
    // Read before anything plays: the server may switch an idle sink to the rate of
    // the first stream that starts (the player's 48 kHz is its alternate rate).
    {
      auto client = win::open_default_audio_client(run.machine());
      ASSERT_TRUE(client);
      auto format = (*client)->get_mix_format();
      ASSERT_TRUE(format);
      EXPECT_EQ(*format, c.format);
    }
    auto tone = (*server)->play_tone(kToneA, kAmplitude);
    ASSERT_TRUE(tone) << tone.error().text();
    ASSERT_TRUE(eventually([&] {
      auto player = tone->player();
      return player && list_audio_session_pids(run.machine()).count(*player) == 1;
    }));
    run.start(config("full"));
    ASSERT_TRUE(eventually([&] { return run.events() >= kSettleBlocks + kMeasuredBlocks; }))
        << "blocks: " << run.events();
    run.stop();
    const auto raw = dir / (std::to_string(&c - cases) + ".f32");
    write_blocks(run.payloads(), raw);
    const Measure whole = measure(raw, std::nullopt);
    EXPECT_NEAR(whole.frequency, kToneA, kToneA * 0.02);
    EXPECT_NEAR(whole.rms_db, kToneLevel, 1.5);
  }
}

// The audio process list names the players, each with its sound, from the sink
// inputs' owning processes.
TEST_F(PulseBacking, ListsThePlayersAsAudioProcesses) {
  auto machine = std::make_shared<win::Machine>();
  auto backed = win::back_with_pulse_server(*machine, server_->address());
  ASSERT_TRUE(backed) << backed.error().text();
  EXPECT_NE(backed->find(server_->address()), std::string::npos) << *backed;
  ASSERT_TRUE(wait_for_players(*machine));
  const auto list = build_audio_process_list(*machine);
  auto sox = std::find_if(list.begin(), list.end(), [](const ProcessEntry& e) { return e.name == "sox"; });
  ASSERT_NE(sox, list.end());
  std::set<std::uint32_t> with_audio;
  for (const auto& sub : sox->sub_processes)
    if (sub.has_audio) with_audio.insert(sub.pid);
  EXPECT_EQ(with_audio, (std::set<std::uint32_t>{*sox_a_, *sox_b_}));
}

// Start-up puts the server behind the machine unless PEXOLAN_AUDIO (any case) says
// "simulated", keeps the simulated endpoint where no server answers, and says which.
TEST_F(PulseBacking, StartUpChoosesTheServerUnlessToldOtherwise) {
  const std::string unreachable = "unix:" + (dir_ / "nobody").string();
  struct Case {
    std::optional<std::string> value;
    std::string server;
    bool backed;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, server_->address(), true, "Audio: the sound server "},
      {"", server_->address(), true, "Audio: the sound server "},
      {"Pulse", server_->address(), true, "Audio: the sound server "},
      {"simulated", server_->address(), false, "Audio: the simulated endpoint (PEXOLAN_AUDIO=simulated)"},
      {"SIMULATED", server_->address(), false, "Audio: the simulated endpoint (PEXOLAN_AUDIO=simulated)"},
      {std::nullopt, unreachable, false, "Audio: the simulated endpoint (no sound server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)") + " " + c.server);
    pexolan::testing::ScopedEnv env(std::string(win::kAudioVariable), c.value);
    env.set("PULSE_SERVER", c.server);
    env.set(std::string(win::kDesktopVariable), std::nullopt);
    LogRecorder log;
    auto machine = shell::make_app_machine();
    ASSERT_TRUE(machine) << machine.error().text();
    EXPECT_EQ((*machine)->audio().backing() != nullptr, c.backed);
    const auto lines = log.taken();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.starts_with("INFO startup " + c.line); }))
        << fmt::format("{}", fmt::join(lines, "\n"));
  }
}

TEST(AudioChoice, ReadsTheVariableWithoutRegardToCase) {
  struct Case {
    std::optional<std::string> value;
    std::optional<win::AudioChoice> choice;
  };
  const Case cases[] = {
      {std::nullopt, win::AudioChoice::Automatic}, {"", win::AudioChoice::Automatic},
      {"simulated", win::AudioChoice::Simulated},  {"Simulated", win::AudioChoice::Simulated},
      {"PULSE", win::AudioChoice::Pulse},          {"alsa", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    auto got = win::audio_choice(c.value);
    if (c.choice) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.choice);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "PEXOLAN_AUDIO must be \"simulated\" or \"pulse\", not \"" + *c.value + "\"");
    }
  }
}

// Without a server, PEXOLAN_AUDIO=pulse stops start-up with the reason.
TEST(AudioChoice, PulseWithoutAServerFailsStartUp) {
  pexolan::testing::TempDir dir;
  pexolan::testing::ScopedEnv env(std::string(win::kAudioVariable), "pulse");
  env.set("PULSE_SERVER", "unix:" + (dir / "nobody").string());
  env.set(std::string(win::kDesktopVariable), std::nullopt);
  auto machine = shell::make_app_machine();
  ASSERT_FALSE(machine);
  EXPECT_TRUE(machine.error().text().starts_with("PEXOLAN_AUDIO=pulse needs a sound server: "))
      << machine.error().text();
}

}  // namespace
}  // namespace pexolan::audio
