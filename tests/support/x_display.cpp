#include "x_display.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <vector>
#include <thread>

#include "platform/webview/chromium_shell_x11.h"

namespace pexolan::testing {

namespace {

using Clock = std::chrono::steady_clock;

void end(std::optional<webview::ChildProcess>& process) {
  if (!process) return;
  ::kill(process->pid(), SIGTERM);
  process->terminate(std::chrono::seconds(3));
  process.reset();
}

}  // namespace

Result<std::unique_ptr<XDisplay>> XDisplay::start(const XDisplayOptions& options) {
  auto display = std::unique_ptr<XDisplay>(new XDisplay());
  // The child's fd 4 (the write end of this pipe) is where Xvfb reports its display.
  webview::DebuggingPipe pipe;
  const bool nested = !options.nested_in.empty();
  // Xephyr's -screen takes no screen number.
  std::vector<std::string> args{"-displayfd", "4", "-screen"};
  if (!nested) args.emplace_back("0");
  args.insert(args.end(), {options.screen, "-nolisten", "tcp"});
  if (options.no_reset) args.emplace_back("-noreset");
  auto server = webview::ChildProcess::spawn(
      nested ? kXephyrProgram : kXvfbProgram, args,
      webview::browser_environment(nested ? std::optional<std::string>(options.nested_in) : std::nullopt),
      "/dev/null", &pipe);
  if (!server) return server.error();
  display->server_.emplace(std::move(*server));
  pipe.to_browser.reset();
  std::string number;
  // Generous: on a loaded machine both programs can take many seconds to come up.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{pipe.from_browser.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(pipe.from_browser.get(), buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  if (number.find('\n') == std::string::npos) {
    return fail(nested ? "Xephyr did not report its display" : "Xvfb did not report its display");
  }
  number.erase(number.find('\n'));
  display->name_ = ":" + number;
  if (!options.window_manager) return display;

  auto wm = webview::ChildProcess::spawn(kOpenboxProgram, {"--sm-disable"},
                                         webview::browser_environment(display->name_), "/dev/null", nullptr);
  if (!wm) return wm.error();
  display->window_manager_.emplace(std::move(*wm));
  auto x = webview::x11::Connection::open(display->name_);
  if (!x) return x.error();
  while (!(*x)->wm_supports("_NET_ACTIVE_WINDOW")) {
    if (Clock::now() > deadline) return fail("openbox did not come up");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return display;
}

XDisplay::~XDisplay() {
  end(window_manager_);
  end(server_);
}

}  // namespace pexolan::testing
