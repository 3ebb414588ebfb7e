/*
 * Runs a private pulseaudio process for a test and plays sox tones into it. Starting it makes the
 * folders, spawns the server with its output going to a log file, then polls that log for the
 * start-up line. The address fixed there is what client programs receive as PULSE_SERVER. A tone
 * is launched through a short-lived shell that prints the process id from which the tone player
 * later finds its sox child and ends the whole group.
 */
#include "pulse_server.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace pexolan::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A file that is missing or cannot be read gives an empty string, so callers can poll for one that
// does not exist yet.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<std::string> PulseServer::environment() const {
  return {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home").string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
          "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "PULSE_RUNTIME_PATH=" + (dir_ / "run" / "pulse").string()};
}

std::vector<std::string> PulseServer::client_environment() const {
  auto env = environment();
  env.push_back("PULSE_SERVER=" + address_);
  return env;
}

Result<std::unique_ptr<PulseServer>> PulseServer::start(const std::string& sink_options) {
  auto server = std::unique_ptr<PulseServer>(new PulseServer());
  for (const char* folder : {"home", "config", "run"}) std::filesystem::create_directories(server->dir_ / folder);
  // A runtime directory must belong to its user alone, hence no group or other access.
  std::filesystem::permissions(server->dir_ / "run", std::filesystem::perms::owner_all);
  const auto socket = server->dir_ / "run" / "native";
  server->address_ = "unix:" + socket.string();
  const auto log = server->dir_ / "pulseaudio.log";
  auto process = webview::ChildProcess::spawn(
      kPulseaudioProgram,
      {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no", "--high-priority=no",
       "--log-target=stderr", "--log-level=info", "-L", "module-null-sink sink_name=pexolan_test " + sink_options,
       "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"},
      server->environment(), log, nullptr);
  if (!process) return process.error();
  // The process is handed over before the wait, so each failure return below also ends it through
  // the destructor.
  server->server_.emplace(std::move(*process));
  // Generous: a loaded machine starts it slowly.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (file_text(log).find("Daemon startup complete.") == std::string::npos) {
    // A server that has already exited ends the wait at once rather than after the full minute.
    if (server->server_->try_wait() || Clock::now() > deadline) {
      return fail("pulseaudio did not start: " + file_text(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server;
}

PulseServer::~PulseServer() {
  if (!server_) return;
  ::kill(server_->pid(), SIGTERM);
  server_->terminate(std::chrono::seconds(5));
}

TonePlayer::~TonePlayer() {
  // A negative id signals the whole process group, shell and sox together. A moved-from player
  // holds 0, and kill with 0 would hit the test's own group.
  if (root_ != 0) ::kill(-static_cast<pid_t>(root_), SIGKILL);
}

std::optional<std::uint32_t> TonePlayer::player() const {
  const auto root = std::to_string(root_);
  std::istringstream children(file_text("/proc/" + root + "/task/" + root + "/children"));
  std::uint32_t child = 0;
  // An empty list, or a shell that is gone, makes the extraction fail and gives no id.
  if (children >> child) return child;
  return std::nullopt;
}

Result<TonePlayer> PulseServer::play_tone(double frequency, double amplitude, int seconds) const {
  // The first shell starts the player's tree in the background (a process group
  // of its own), prints its id and ends, so that the tree's parent is no longer this
  // process. The tree's shell waits for its sox child rather than becoming it.
  std::string command = "setsid env -i";
  for (const auto& variable : client_environment()) command += " '" + variable + "'";
  // The output is redirected so that the background tree does not hold the first shell's pipes
  // open, and $! is the id of the new group's leader.
  command += fmt::format(
      " /bin/sh -c '{} -q -r 48000 -c 2 -n -t pulseaudio default synth {} sine {} vol {}; exit 0'"
      " </dev/null >>'{}' 2>&1 & echo $!",
      kSoxProgram, seconds, frequency, amplitude, (dir_ / "sox.log").string());
  const auto started = run_process("/bin/sh", {"-c", command});
  if (started.exit_code != 0) return fail("cannot start sox: " + started.err);
  try {
    // The number is followed by a newline, which stoul ignores.
    return TonePlayer(static_cast<std::uint32_t>(std::stoul(started.out)));
  } catch (const std::exception&) {
    return fail("sox's process id was not printed: " + started.out);
  }
}

std::optional<std::string> sox_without_pulse() {
  const auto help = run_process(kSoxProgram, {"--help"});
  if (help.out.find("pulseaudio") == std::string::npos) return "sox cannot play to PulseAudio (libsox-fmt-pulse)";
  return std::nullopt;
}

}  // namespace pexolan::testing
