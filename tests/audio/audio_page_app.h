// The application's pieces a page of the audio stream needs, as run_app puts them
// together, on a machine of the caller's clock: the command layer and event gate on
// the real Chromium shell (headless), a simulated tone on the machine's endpoint, and
// a page listener that decodes every block and measures it. Shared by the page's test
// and the stream's rate benchmark.
#pragma once

#include "audio/audio_engine.h"
#include "audio/audio_event_gate.h"
#include "audio/audio_loopback.h"
#include "browser_fixture.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "fixtures.h"
#include "platform/webview/chromium_shell.h"
#include "platform/webview/chromium_shell_process.h"
#include "platform/webview/invocation_support.h"
#include "platform/webview/desktop_shell_link.h"
#include "platform/win/machine/clock.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/core_audio.h"
#include "platform/win/system/adapters.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/registry.h"
#include "shell/app.h"
#include "shell/lib_dispatch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

namespace pexolan::audio::stream_page {

using namespace std::chrono_literals;

// How long the browser may take to start or to answer on a loaded machine.
constexpr auto kBrowserWait = std::chrono::milliseconds(60s);
constexpr auto kPeriod = 10ms;
// 400 Hz is four whole cycles a block: every block's RMS is the tone's, 0.5 / sqrt(2).
constexpr float kToneFrequency = 400.0f;
constexpr float kToneAmplitude = 0.5f;
constexpr std::uint32_t kTonePid = 4242;

// Plugin commands the page needs: listening to events.
inline Result<void> listen_only(std::string_view, std::string_view key) {
  if (key == "plugin:event|listen" || key == "plugin:event|unlisten") return ok();
  return fail("Command " + std::string(key) + " not allowed by ACL");
}

// The application's pieces as run_app puts them together, on a machine of the test.
class AudioApp {
 public:
  // A machine on `clock`; tick() moves it when it is a ManualClock.
  explicit AudioApp(std::shared_ptr<win::MonotonicClock> clock) : clock_(std::move(clock)) {
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", (dir_ / "run").string());
    env_.set("APPDATA", (dir_ / "roaming").string());
    env_.set("TMPDIR", dir_.path().string());
    win::MachineOptions options;
    options.clock = clock_;
    machine_ = std::make_shared<win::Machine>(std::move(options));
    webview::ChromiumOptions browser;
    browser.profile_dir = dir_ / "browser";
    browser.mode = webview::ChromiumOptions::Mode::Headless;
    // A busy machine starts the browser and answers its calls slowly.
    browser.window_timeout = kBrowserWait;
    browser.call_timeout = kBrowserWait;
    chromium_ = std::make_unique<webview::ChromiumShell>(browser, opener_);
    link_ = std::make_unique<win::DesktopShellLink>(*chromium_, *machine_);
    gate_ = std::make_shared<AudioEventGate>([this](std::string_view label, std::string_view event, const OrderedJson& p) {
      ++emitted_;
      (void)link_->emit_to(label, event, p);
    });
    AudioCaptureServices services{machine_, gate_, [this](std::string_view line) {
                                    std::lock_guard lock(mutex_);
                                    console_.emplace_back(line);
                                  }};
    states_.manage(std::make_shared<AudioCaptureServices>(std::move(services)));
    app_ = std::make_shared<const shell::AppContext>(
        shell::AppContext{*link_, runtime_, states_, launcher_, registry_, adapters_, {"pexolan"}});
    link_->set_command_handler([app = app_](webview::Invocation invocation) {
      if (!shell::invoke_dispatch(app, invocation)) {
        invocation.reply->reject(webview::command_not_found_text(invocation.command));
      }
    });
    webview::ShellConfig config;
    config.product_name = "Pexolan";
    config.identifier = "test.pexolan";
    config.windows = {pexolan::testing::test_window("main")};
    config.assets = pexolan::testing::test_assets();
    config.plugin_permissions = listen_only;
    ui_ = std::thread([this, config = std::move(config)] {
      auto outcome = link_->run(config, [] {});
      std::lock_guard lock(mutex_);
      outcome_ = std::move(outcome);
    });
  }

  ~AudioApp() {
    end();
    runtime_.stop();  // no task runs while the states go
  }
  AudioApp(const AudioApp&) = delete;
  AudioApp& operator=(const AudioApp&) = delete;

  std::optional<std::string> start_failure() {
    if (chromium_->wait_until_running(2 * kBrowserWait)) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (outcome_ && !*outcome_) return outcome_->error().text();
    return std::string("the shell did not start in time");
  }

  Json eval(const std::string& expression) {
    auto value = chromium_->evaluate("main", expression);
    if (!value) return "error: " + value.error().text();
    return *value;
  }

  // One period of a manual clock.
  void tick() {
    auto* manual = dynamic_cast<win::ManualClock*>(clock_.get());
    ASSERT_NE(manual, nullptr);
    manual->advance(kPeriod);
    machine_->time_changed();
  }

  // As the application ends: the shell's run returns, then the capture is closed
  // (gate first) before the shell goes.
  void end() {
    if (!ui_.joinable()) return;
    link_->exit(0);
    ui_.join();
    close_loopback_capture(*gate_, 3000ms);
  }

  win::Machine& machine() { return *machine_; }
  AudioEventGate& gate() { return *gate_; }
  std::size_t emitted() const { return emitted_.load(); }
  bool said(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::find(console_.begin(), console_.end(), "[Audio Loopback] " + line + "\n") != console_.end();
  }

 private:
  pexolan::testing::TempDir dir_;
  pexolan::testing::ScopedEnv env_;
  std::shared_ptr<win::MonotonicClock> clock_;
  std::shared_ptr<win::Machine> machine_;
  win::RecordingLauncher opener_;
  win::RecordingLauncher launcher_;
  win::Registry registry_{dir_ / "registry.json"};
  std::shared_ptr<win::FixedAdapterList> adapters_ = std::make_shared<win::FixedAdapterList>();
  Runtime runtime_{2, 2};
  StateRegistry states_;
  std::unique_ptr<webview::ChromiumShell> chromium_;
  std::unique_ptr<win::DesktopShellLink> link_;
  std::shared_ptr<AudioEventGate> gate_;
  std::atomic<std::size_t> emitted_{0};
  shell::AppHandle app_;
  std::thread ui_;
  std::mutex mutex_;
  std::vector<std::string> console_;
  std::optional<Result<int>> outcome_;
};

// The page's listener: each block's samples decoded from base64 as little-endian
// 32-bit floats, with their own RMS next to what the block says.
constexpr const char* kListen = R"((async () => {
  window.blocks = [];
  await __SHELL__.listen('pexolan://audio-stream', (e) => {
    const p = e.payload;
    const text = atob(p.pcm_base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
    const view = new DataView(bytes.buffer);
    let sum = 0;
    let left = 0, right = 0;
    const samples = bytes.length / 4;
    for (let i = 0; i < samples; ++i) {
      const x = view.getFloat32(i * 4, true);
      sum += x * x;
      if (i % 2 === 0) left += x * x; else right += x * x;
    }
    window.blocks.push({samples, rms: Math.min(Math.sqrt(sum / samples), 1), level: p.rms_level,
                        ts: p.timestamp_us, rate: p.sample_rate, channels: p.channels,
                        balance: left - right, keys: Object.keys(p).join(',')});
  });
  return true;
})())";

// The tone playing, the page listening and the capture of the whole endpoint started
// by the page; the failing step's text when one does not take.
inline std::optional<std::string> start_tone_capture(AudioApp& app) {
  if (auto failure = app.start_failure()) return failure;
  app.machine().audio().add_session({kTonePid, win::kAudioSessionStateActive,
                                     {win::AudioSource::Kind::Tone, kToneFrequency, kToneAmplitude}});
  if (const Json listening = app.eval(kListen); listening != true) return "the page's listener: " + listening.dump();
  if (const Json started = app.eval("__SHELL__.invoke('start_audio_capture', {config: {mode: 'full'}})"); started != true) {
    return "start_audio_capture: " + started.dump();
  }
  if (!pexolan::testing::eventually(
          [&] { return app.said("Initialized with 1 active capture client(s) (48000 Hz, 2 ch, bits: 32)"); },
          kBrowserWait)) {
    return std::string("the capture did not say it started");
  }
  return std::nullopt;
}

}  // namespace pexolan::audio::stream_page
