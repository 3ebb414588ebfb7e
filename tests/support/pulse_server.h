// A private PulseAudio server for tests of the real sound backing: its own runtime,
// configuration and home folders, no system configuration (-n), one null sink as
// the default sink, and a Unix socket only its own clients know. A tone player is a
// small process tree, a shell with a sox child (one sink input of that child),
// started so that it is no descendant of the test (whose own process tree a capture
// leaves out). Everything ends by PID when its fixture goes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "fixtures.h"
#include "platform/webview/chromium_shell_process.h"

namespace pexolan::testing {

inline constexpr const char* kPulseaudioProgram = "/usr/bin/pulseaudio";
inline constexpr const char* kSoxProgram = "/usr/bin/sox";

// A running tone player, in a process group of its own; the group is killed when
// this goes.
class TonePlayer {
 public:
  explicit TonePlayer(std::uint32_t root) : root_(root) {}
  TonePlayer(TonePlayer&& other) noexcept : root_(std::exchange(other.root_, 0)) {}
  TonePlayer& operator=(TonePlayer&&) = delete;
  TonePlayer(const TonePlayer&) = delete;
  ~TonePlayer();
  // The tree's root: the shell.
  std::uint32_t root() const { return root_; }
  // The sox process, once the shell has started it.
  std::optional<std::uint32_t> player() const;

 private:
  std::uint32_t root_ = 0;
};

class PulseServer {
 public:
  // Fails when the server cannot start or does not report its start-up complete.
  // `sink_options` are more arguments of the null sink ("format=s24le rate=48000").
  static Result<std::unique_ptr<PulseServer>> start(const std::string& sink_options = "");
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<socket>"
  const std::string& address() const { return address_; }
  // The environment of a client program of this server.
  std::vector<std::string> client_environment() const;
  // A sox process playing a stereo sine of `frequency` Hz with peak `amplitude`
  // (0 to 1) on the default sink for `seconds`.
  Result<TonePlayer> play_tone(double frequency, double amplitude, int seconds = 600) const;

 private:
  PulseServer() = default;
  std::vector<std::string> environment() const;
  TempDir dir_;
  std::string address_;
  std::optional<webview::ChildProcess> server_;
};

// Empty when this sox can play to a PulseAudio server, else what is missing.
std::optional<std::string> sox_without_pulse();

}  // namespace pexolan::testing
