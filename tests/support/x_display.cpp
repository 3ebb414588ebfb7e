#include "x_display.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <thread>

#include "platform/webview/chromium_shell_x11.h"

// Last: Xlib's macros (None, Success, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace pexolan::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A file of its own for a child's output, removed with this object.
class ServerLog {
 public:
  ServerLog() {
    char name[] = "/tmp/pexolan-x-server-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) {
      ::close(fd);
      path_ = name;
    }
  }
  ~ServerLog() {
    if (path_ != "/dev/null") ::unlink(path_.c_str());
  }
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  const std::string& path() const { return path_; }
  // Its last 2,000 characters.
  std::string text() const {
    std::ifstream in(path_);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }

 private:
  std::string path_ = "/dev/null";
};

void end(std::optional<webview::ChildProcess>& process) {
  if (!process) return;
  ::kill(process->pid(), SIGTERM);
  process->terminate(std::chrono::seconds(3));
  process.reset();
}

// The first display number from `from` on whose lock file and socket file are both
// absent.
int free_display_number(int from) {
  for (int n = from; n < from + 1000; ++n) {
    const auto number = std::to_string(n);
    std::error_code ec;
    if (!std::filesystem::exists("/tmp/.X" + number + "-lock", ec) &&
        !std::filesystem::exists("/tmp/.X11-unix/X" + number, ec)) {
      return n;
    }
  }
  return from;
}

// openbox announces itself on the root window before it manages new windows: a
// window mapped in between has its map request taken and never shown. So the
// display is ready only once a probe window is managed (the window manager sets
// WM_STATE on the windows it manages). The probe maps itself again now and then,
// since a request taken during that start-up is not kept.
Result<void> wait_until_managed(const std::string& name, Clock::time_point deadline) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return fail("cannot open the X display " + name);
  const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 16, 16, 0, 0, 0);
  XStoreName(d, probe, "pexolan-test-display-probe");
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  auto managed = [&] {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool got = XGetWindowProperty(d, probe, wm_state, 0, 2, False, wm_state, &type, &format, &count,
                                        &after, &data) == Success &&
                     type == wm_state && count >= 1;
    if (data != nullptr) XFree(data);
    return got;
  };
  bool is_managed = false;
  auto next_map = Clock::now();
  while (Clock::now() < deadline) {
    if (managed()) {
      is_managed = true;
      break;
    }
    if (Clock::now() >= next_map) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(d, probe, &attributes) && attributes.map_state == IsUnmapped) {
        XMapWindow(d, probe);
      }
      next_map = Clock::now() + std::chrono::milliseconds(250);
    }
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XDestroyWindow(d, probe);
  XCloseDisplay(d);
  if (!is_managed) return fail("openbox did not manage a window");
  return ok();
}

}  // namespace

Result<std::unique_ptr<XDisplay>> XDisplay::start(const XDisplayOptions& options) {
  auto display = std::unique_ptr<XDisplay>(new XDisplay());
  const bool nested = !options.nested_in.empty();
  std::string number;
  // Generous: on a loaded machine both programs can take many seconds to come up.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // The number is chosen here rather than by the server (-displayfd alone), which
  // looks at lock files only: a server whose lock file is gone still holds its
  // socket, and a second one on its number would fail to listen, or take the
  // socket file over. A server that exits before it reports (another took the
  // number first) gives way to the next free number.
  int candidate = free_display_number(0);
  std::string tried;
  // What the last server that gave way printed: when none reports, its reason is there.
  std::string printed;
  for (int attempt = 0; attempt < 32 && number.find('\n') == std::string::npos; ++attempt) {
    // The child's fd 4 (the write end of this pipe) is where the server reports its display.
    webview::DebuggingPipe pipe;
    ServerLog log;
    // Xephyr's -screen takes no screen number.
    std::vector<std::string> args{":" + std::to_string(candidate), "-displayfd", "4", "-screen"};
    if (!nested) args.emplace_back("0");
    args.insert(args.end(), {options.screen, "-nolisten", "tcp"});
    if (options.no_reset) args.emplace_back("-noreset");
    auto server = webview::ChildProcess::spawn(
        nested ? kXephyrProgram : kXvfbProgram, args,
        webview::browser_environment(nested ? std::optional<std::string>(options.nested_in) : std::nullopt),
        log.path(), &pipe);
    if (!server) return server.error();
    display->server_.emplace(std::move(*server));
    pipe.to_browser.reset();
    number.clear();
    bool exited = false;
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{pipe.from_browser.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      const ssize_t n = ::read(pipe.from_browser.get(), buf, sizeof buf);
      if (n <= 0) {
        exited = true;
        break;
      }
      number.append(buf, static_cast<std::size_t>(n));
    }
    if (number.find('\n') != std::string::npos) break;
    printed = log.text();
    if (!exited) break;  // out of time
    tried += " :" + std::to_string(candidate);
    end(display->server_);
    candidate = free_display_number(candidate + 1);
  }
  if (number.find('\n') == std::string::npos) {
    return fail(std::string(nested ? "Xephyr" : "Xvfb") + " did not report its display (taken:" + tried +
                "); it printed: " + printed);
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
  if (auto managed = wait_until_managed(display->name_, deadline); !managed) return managed.error();
  return display;
}

XDisplay::~XDisplay() {
  end(window_manager_);
  end(server_);
}

}  // namespace pexolan::testing
