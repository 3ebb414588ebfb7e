// The application as its users start it: real processes of the built program, its own
// Chromium, a private X display with a window manager where a window must be seen.
#include "app_user.h"
#include "control_client.h"
#include "common/panic.h"
#include "fixtures.h"
#include "requirements.h"
#include "platform/webview/chromium_shell_process.h"
#include "platform/webview/chromium_shell_x11.h"
#include "platform/win/system/named_objects.h"
#include "shell/single_instance.h"
#include "x_display.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

// Last: Xlib's macros (None, Bool, Status...) would break the headers above.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace pexolan;
using namespace std::chrono_literals;
using pexolan::testing::built_program;
using pexolan::testing::eventually;
using pexolan::testing::read_file;
using pexolan::testing::run_process;
using pexolan::testing::ScopedEnv;
using pexolan::testing::TempDir;
using pexolan::testing::XDisplay;

extern char** environ;

namespace {

constexpr const char* kStarted = "[INFO ][startup] Session log: ";
constexpr const char* kStartedMinimized = "Pexolan started minimized in system tray";
constexpr std::string_view kTitle = "Pexolan - Acesso Remoto";

// How long an application (and its browser) may take to start or to answer.
constexpr auto kAppWait = 30s;

using User = pexolan::testing::AppUser;
using pexolan::testing::read_if_present;

// The application running in the background for a test; its output goes to a file.
struct RunningApp {
  webview::ChildProcess process;
  fs::path output;

  static RunningApp start(const User& user, const std::vector<std::string>& args) {
    const fs::path output = user.root / ("app-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                                         ".out");
    auto process = webview::ChildProcess::spawn(user.program, args, user.environment(), output,
                                                nullptr);
    if (!process) throw std::runtime_error(process.error().text());
    return RunningApp{std::move(*process), output};
  }
  std::string printed() const { return read_if_present(output); }
  bool printed(std::string_view text) const { return printed().find(text) != std::string::npos; }
  ~RunningApp() {
    if (process.pid() > 0) process.terminate(5s);
  }
};

std::optional<std::string> missing_display_programs() {
  return pexolan::testing::missing_programs(
      {pexolan::testing::kXvfbProgram, pexolan::testing::kOpenboxProgram, std::string(webview::kChromiumProgram)});
}

// The program's second start, which must find the first instance and end at once.
pexolan::testing::ProcessResult second_start(const User& user, const std::vector<std::string>& args = {}) {
  return run_process(user.program, args, user.env(), {}, 30s);
}

// The one check of a window the X server answers for: mapped, and the window the
// window manager has made active.
struct SeenWindow {
  bool viewable = false;
  bool active = false;
};

SeenWindow look_at(webview::x11::Connection& x, webview::x11::WindowId window) {
  return SeenWindow{x.map_state(window) == webview::x11::MapState::Viewable, x.active_window() == window};
}

TEST(SingleInstanceProcesses, ASecondStartWritesWakeToTheFirstAndEndsWithZero) {
  User user;
  // This test process is the first instance: it holds the mutex and serves the pipe.
  ScopedEnv runtime("XDG_RUNTIME_DIR", (user.root / "run").string());
  auto mutex = win::create_named_mutex(shell::kInstanceMutexName);
  ASSERT_TRUE(mutex) << mutex.error().text();
  ASSERT_FALSE(mutex->already_existed);
  auto server = win::create_named_pipe_server(shell::kWakePipeName);
  ASSERT_TRUE(server) << server.error().text();

  std::string received;
  std::thread reader([&] {
    pollfd ready{server->get(), POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return;
    const int client = ::accept4(server->get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int flags = ::fcntl(client, F_GETFL);
    ::fcntl(client, F_SETFL, flags & ~O_NONBLOCK);
    char buffer[64];
    ssize_t n = 0;
    while ((n = ::read(client, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    ::close(client);
  });
  const auto result = second_start(user);
  reader.join();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(received, "WAKE\n");
  // The second start ends before it writes a session log of its own.
  EXPECT_EQ(result.out.find(kStarted), std::string::npos) << result.out;
}

TEST(SingleInstanceProcesses, ReleasedByItsHolderTheNextStartIsTheFirstInstance) {
  User user;
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", (user.root / "run").string());
    auto mutex = win::create_named_mutex(shell::kInstanceMutexName);
    ASSERT_TRUE(mutex && !mutex->already_existed);
    // Held, with no listener at all: the second start still ends at once.
    EXPECT_EQ(second_start(user).exit_code, 0);
  }
  const auto first = run_process(user.program, {}, user.env(), kStarted, 60s);
  EXPECT_NE(first.out.find(kStarted), std::string::npos) << first.out << first.err;
}

class SingleInstanceOnADisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missing_display_programs()) PEXOLAN_SKIP_OR_FAIL(*missing);
    auto display = XDisplay::start();
    ASSERT_TRUE(display) << display.error().text();
    display_ = std::move(*display);
    user_.display = display_->name();
    auto x = webview::x11::Connection::open(display_->name());
    ASSERT_TRUE(x) << x.error().text();
    x_ = std::move(*x);
  }

  std::optional<webview::x11::WindowId> main_window() { return x_->find_window_by_title(kTitle); }

  std::unique_ptr<XDisplay> display_;
  User user_;
  std::unique_ptr<webview::x11::Connection> x_;
};

TEST_F(SingleInstanceOnADisplay, TheSecondStartBringsTheHiddenMainWindowForwardAndEnds) {
  auto first = RunningApp::start(user_, {"--minimized"});
  ASSERT_TRUE(eventually([&] { return first.printed(kStartedMinimized) && main_window().has_value(); }, kAppWait))
      << first.printed();
  const auto window = *main_window();
  ASSERT_FALSE(look_at(*x_, window).viewable) << "started minimized, the main window is hidden in the tray";

  const auto second = second_start(user_);
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(eventually([&] {
    const auto seen = look_at(*x_, window);
    return seen.viewable && seen.active;
  }, kAppWait)) << "the first instance's main window is not mapped and active";
  EXPECT_TRUE(first.process.try_wait() == std::nullopt) << "the first instance keeps running";
  EXPECT_TRUE(eventually([&] { return user_.session_logs().find(kStartedMinimized) != std::string::npos; }, kAppWait));

  // Once the first instance has ended, the next start is the first instance.
  first.process.terminate(5s);
  const auto next = run_process(user_.program, {}, user_.env(), kStarted, 60s);
  EXPECT_NE(next.out.find(kStarted), std::string::npos) << next.out << next.err;
}

// No tray host shows the tray icon on this display: closing the main window with
// "Minimizar para bandeja ao fechar janela" on (from the start, and a new vault's
// default) iconifies it, so it stays on the task list instead of vanishing, and the
// application runs on.
TEST_F(SingleInstanceOnADisplay, WithoutATrayHostClosingTheMainWindowIconifiesIt) {
  auto app = RunningApp::start(user_, {});
  std::optional<webview::x11::WindowId> window;
  ASSERT_TRUE(eventually([&] { return (window = main_window()) && look_at(*x_, *window).viewable; }, kAppWait))
      << app.printed();
  x_->request_close(*window);  // the window manager's close
  constexpr long kIconicState = 3;  // ICCCM WM_STATE
  EXPECT_TRUE(eventually([&] { return x_->wm_state(*window) == kIconicState; }, kAppWait))
      << "WM_STATE " << x_->wm_state(*window).value_or(-1) << ", the main window was not iconified";
  EXPECT_EQ(app.process.try_wait(), std::nullopt) << "the application keeps running";
  EXPECT_TRUE(x_->find_window_by_title(kTitle).has_value());
}

// A first instance whose wake listener is not up yet: only its main window exists.
// The second start finds it by title through the X server.
TEST_F(SingleInstanceOnADisplay, BeforeTheListenerStartsTheWindowSearchAloneWakesTheFirst) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", (user_.root / "run").string());
  auto mutex = win::create_named_mutex(shell::kInstanceMutexName);
  ASSERT_TRUE(mutex && !mutex->already_existed);

  Display* own = XOpenDisplay(display_->name().c_str());
  ASSERT_NE(own, nullptr);
  const Window window = XCreateSimpleWindow(own, DefaultRootWindow(own), 10, 10, 400, 300, 0, 0, 0);
  XStoreName(own, window, std::string(kTitle).c_str());
  XSync(own, False);  // created, never mapped: as a window hidden in the tray
  ASSERT_EQ(main_window(), window);
  EXPECT_FALSE(look_at(*x_, window).viewable);

  const auto second = second_start(user_);
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(eventually([&] {
    const auto seen = look_at(*x_, window);
    return seen.viewable && seen.active;
  }, kAppWait));
  XDestroyWindow(own, window);
  XCloseDisplay(own);
}

// The application with no display: its own headless Chromium loads the real page from
// the asset origin under its policy, and the page's first command reaches the native
// side (its log line lands in the session log).
TEST(ApplicationPage, HeadlessTheRealPageLoadsAndItsFirstCommandReachesTheNativeSide) {
  if (auto missing = pexolan::testing::missing_programs({std::string(webview::kChromiumProgram)})) {
    PEXOLAN_SKIP_OR_FAIL(*missing);
  }
  User user;
  auto app = RunningApp::start(user, {});
  EXPECT_TRUE(eventually([&] {
    return user.session_logs().find("[frontend.startup] Frontend diagnostics ready { \"surface\": main") != std::string::npos;
  }, 60s)) << app.printed() << user.session_logs();
  EXPECT_EQ(app.process.try_wait(), std::nullopt) << "the application keeps running";
}

}  // namespace

namespace {

// The desktop behind the machine is chosen at start-up (PEXOLAN_DESKTOP); a choice
// that cannot be had ends the start, with its reason in the session log and the crash
// report, before anything else starts.
TEST(DesktopChoiceAtStart, AnUnusableChoiceEndsTheStartWithItsReason) {
  struct Case {
    std::string value;
    std::optional<std::string> display;
    std::string text;
  };
  const Case cases[] = {
      {"x11", std::nullopt, "PEXOLAN_DESKTOP=x11 needs an X display, and DISPLAY is not set"},
      {"x11", ":247", "PEXOLAN_DESKTOP=x11 needs an X display: cannot open the X display :247"},
      {"wayland", std::nullopt, "PEXOLAN_DESKTOP must be \"simulated\" or \"x11\", not \"wayland\""},
  };
  for (const auto& c : cases) {
    User user;
    user.display = c.display;
    user.desktop = c.value;
    auto result = run_process(user.program, {}, user.env(), {}, 60s);
    EXPECT_NE(result.exit_code, 0) << c.value;
    const std::string logs = user.session_logs();
    EXPECT_NE(logs.find("[startup] " + c.text), std::string::npos) << c.value << "\n" << logs;
    const std::string crash = read_if_present(user.root / "run" / "pexolan-crash.log");
    EXPECT_NE(crash.find("Falha ao iniciar Pexolan: " + c.text), std::string::npos) << c.value << "\n" << crash;
  }
}

// Unset, the desktop is the X server wherever DISPLAY reaches one and the simulated
// machine elsewhere; either value, in any letter case, takes that desktop. The
// session log names the one that runs and why.
TEST(DesktopChoiceAtStart, TheXServerWhereThereIsADisplayUnlessTheSimulatedMachineIsAskedFor) {
  if (auto missing = missing_display_programs()) PEXOLAN_SKIP_OR_FAIL(*missing);
  auto display = XDisplay::start();
  ASSERT_TRUE(display) << display.error().text();
  const std::string real = (*display)->name();
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> display;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, real, "Desktop: the X server at " + real + " (the display of this session)"},
      {"", real, "Desktop: the X server at " + real + " (the display of this session)"},
      {"X11", real, "Desktop: the X server at " + real + " (PEXOLAN_DESKTOP=x11)"},
      {"Simulated", real, "Desktop: the simulated machine (PEXOLAN_DESKTOP=simulated)"},
      {std::nullopt, std::nullopt, "Desktop: the simulated machine (no X display: DISPLAY is not set)"},
      {std::nullopt, ":247",
       "Desktop: the simulated machine (the X display :247 cannot back it: cannot open the X display :247)"},
  };
  for (const auto& c : cases) {
    const std::string name = c.value.value_or("<unset>") + " on " + c.display.value_or("<no display>");
    User user;
    user.display = c.display;
    user.desktop = c.value;
    auto app = RunningApp::start(user, {});
    const std::string expected = "[INFO ][startup] " + c.line + "\r\n";
    EXPECT_TRUE(eventually([&] { return user.session_logs().find(expected) != std::string::npos; }, kAppWait))
        << name << "\n" << user.session_logs() << app.printed();
  }
}

}  // namespace

namespace {

// Every file below a folder with its content, but for the folders named in `skipped`.
std::map<fs::path, std::string> files_below(const fs::path& root, const std::vector<fs::path>& skipped) {
  std::map<fs::path, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path relative = fs::relative(it->path(), root);
    if (std::find(skipped.begin(), skipped.end(), relative) != skipped.end()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.emplace(relative, read_file(it->path()));
  }
  return out;
}

// The browser the application started: its child on the DevTools pipe (its renderers
// and helpers are that browser's children, not the application's).
std::optional<pid_t> browser_of(pid_t app) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_if_present(entry.path() / "stat");
    // pid (comm) state ppid ...: the command name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != app) continue;
    if (read_if_present(entry.path() / "cmdline").find("--remote-debugging-pipe") != std::string::npos) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return std::nullopt;
}

// The browser engine killed while the main window and the privacy curtain are open:
// the application ends (it cannot go on without its windows) with the reason in its
// session log and its crash report, and the user's data is as it was.
TEST(BrowserEngineGone, KilledWithTwoWindowsOpenTheApplicationEndsWithItsReasonAndLosesNothing) {
  if (auto missing = pexolan::testing::missing_programs({std::string(webview::kChromiumProgram)})) {
    PEXOLAN_SKIP_OR_FAIL(*missing);
  }
  User user("tests/e2e/pexolan_e2e");
  auto app = RunningApp::start(user, {});
  ASSERT_TRUE(eventually([&] {
    return user.session_logs().find("[frontend.startup] Frontend diagnostics ready { \"surface\": main") != std::string::npos;
  }, 60s)) << app.printed() << user.session_logs();
  std::unique_ptr<pexolan::testing::ControlClient> control;
  ASSERT_TRUE(eventually([&] {
    control = std::make_unique<pexolan::testing::ControlClient>(user.root / "run" / "pexolan-e2e.sock");
    return control->connected();
  }, kAppWait));
  const Json curtain = control->ask(R"({"op": "curtain", "on": true})");
  ASSERT_EQ(curtain.value("result", Json()), Json(true)) << curtain.dump();

  // What the application keeps for its user, but for its logs and the browser's profile.
  const fs::path data = user.root / "roaming" / "Pexolan";
  const std::vector<fs::path> changing = {"logs", "webview"};
  const auto before = files_below(data, changing);
  ASSERT_FALSE(before.empty()) << "the application keeps no files in " << data;

  const auto browser = browser_of(app.process.pid());
  ASSERT_TRUE(browser) << "no browser started by the application " << app.process.pid();
  ASSERT_EQ(::kill(*browser, SIGKILL), 0);

  std::optional<int> status;
  ASSERT_TRUE(eventually([&] { return (status = app.process.try_wait()).has_value(); }, kAppWait))
      << "the application runs on without its browser\n" << app.printed();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == kPanicExitCode) << *status << "\n" << app.printed();
  const std::string reason = "the browser engine ended unexpectedly (signal 9)";
  EXPECT_NE(user.session_logs().find(reason), std::string::npos) << user.session_logs();
  const std::string crash = read_if_present(user.root / "run" / "pexolan-crash.log");
  EXPECT_NE(crash.find(reason), std::string::npos) << crash;
  EXPECT_EQ(files_below(data, changing), before);
}

}  // namespace
