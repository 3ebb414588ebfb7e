// A capture run of the loopback engine on a simulated machine of its own, on a thread
// of the test, with what it printed and emitted.
#pragma once

#include "audio/audio_engine.h"
#include "audio/audio_event_gate.h"
#include "audio/audio_loopback.h"
#include "common/log.h"
#include "fixtures.h"
#include "platform/win/machine/clock.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/core_audio.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pexolan::audio::testing {

// The engine's thread writes console_ and events_ while the test reads them, so both are touched
// only under mutex_, and the readers hand out copies. One object serves one run: stop() clears the
// running flag and nothing sets it again.
class CaptureRun {
 public:
  explicit CaptureRun(std::shared_ptr<win::MonotonicClock> clock = nullptr) {
    win::MachineOptions options;
    options.clock = std::move(clock);
    machine_ = std::make_shared<win::Machine>(std::move(options));
    services_.machine = machine_;
    // Keeps the payload alone; the window label and the event name are dropped.
    services_.gate = std::make_shared<AudioEventGate>([this](std::string_view, std::string_view, const OrderedJson& p) {
      std::lock_guard lock(mutex_);
      events_.push_back(p);
    });
    services_.console = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      console_.emplace_back(line);
    };
  }
  // Also ends the run when a failed ASSERT leaves the test early; destroying a thread that is
  // still joinable would terminate the program.
  ~CaptureRun() { stop(); }

  win::Machine& machine() { return *machine_; }
  win::AudioMachine& audio() { return machine_->audio(); }

  // Call it once: assigning over a thread that is still joinable terminates the program.
  void start(AudioConfig config) {
    thread_ = std::thread([this, config = std::move(config)]() mutable {
      run_audio_loopback(services_, std::move(config), running_, std::string(kAudioStreamEvent));
      // Set only after the engine has returned, so a test that sees ended() also sees the complete
      // console.
      ended_.store(true);
    });
  }
  void stop() {
    // The flag goes down before the join, or the join would wait on a run nobody told to end. A
    // second call finds nothing to join.
    running_->store(false);
    if (thread_.joinable()) thread_.join();
  }
  bool ended() const { return ended_.load(); }
  // A start reads the whole process table (more than once when it resolves targets),
  // which takes long on a busy machine.
  ::testing::AssertionResult wait_line(const std::string& line) {
    // The caller gives the prefix but no newline; the match is on the whole line, not a part of
    // it.
    if (pexolan::testing::eventually([&] {
          std::lock_guard lock(mutex_);
          return std::find(console_.begin(), console_.end(), line + "\n") != console_.end();
        }))
      return ::testing::AssertionSuccess();
    std::string seen;
    // console() locks mutex_ itself, so this must stay outside any scope that already holds it.
    for (const std::string& l : console()) seen += l;
    return ::testing::AssertionFailure() << "never printed; the console has:\n" << seen;
  }
  std::vector<std::string> console() {
    std::lock_guard lock(mutex_);
    return console_;
  }
  std::size_t events() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::vector<OrderedJson> payloads() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::shared_ptr<win::Machine> machine_;
  AudioCaptureServices services_;
  RunningFlag running_ = make_running_flag();
  std::atomic<bool> ended_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> console_;
  std::vector<OrderedJson> events_;
};

// The session log lines written while it lives ("<level> <target> <message>"),
// captured through the log sink.
struct LogRecorder {
  // The sink is installed as a plain function without an object, so its state is static and
  // shared: use one recorder at a time.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(std::string_view level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex());
    lines().push_back(std::string(level) + " " + std::string(target) + " " + std::string(message));
  }
  LogRecorder() {
    std::lock_guard lock(mutex());
    // Drops what an earlier recorder left, so each one starts empty.
    lines().clear();
    set_log_sink(&LogRecorder::sink, LogLevel::Off);
  }
  ~LogRecorder() { set_log_sink(nullptr, LogLevel::Off); }
  std::vector<std::string> taken() const {
    std::lock_guard lock(mutex());
    return lines();
  }
};

inline AudioConfig config(std::string mode, std::vector<std::string> names = {}, std::vector<std::uint32_t> pids = {}) {
  AudioConfig c;
  c.mode = std::move(mode);
  c.target_names = std::move(names);
  c.target_pids = std::move(pids);
  return c;
}

}  // namespace pexolan::audio::testing
