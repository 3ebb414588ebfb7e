/*
 * Runs a private X server with two side-by-side monitors and a small Xlib program to test against.
 * XSession holds just the server: its methods either run a command-line tool against the display
 * name or open a connection of their own and close it before returning, so what they change has to
 * live in the server. TestClient owns one child process and talks to it in lines over a pipe pair.
 * Its start() returns only after the child has reported its window id, and after that each ask()
 * writes one command and reads one line back.
 */
#include "x_session.h"

#include "fixtures.h"
#include "platform/win/desktop/x_desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace pexolan::testing {

namespace {

using Clock = std::chrono::steady_clock;
// Applies to each line waited for, the first "ready" line included.
constexpr auto kAnswerLimit = std::chrono::seconds(30);

// Runs one of the X tools with "-display <name>" and the arguments; its exit code must be 0.
Result<void> run_x_tool(const std::string& program, const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-display", display};
  all.insert(all.end(), args.begin(), args.end());
  auto result = run_process("/usr/bin/" + program, all);
  if (result.exit_code != 0) return fail(program + " failed: " + result.err);
  return ok();
}

}  // namespace

Result<std::unique_ptr<XSession>> XSession::start() {
  auto session = std::unique_ptr<XSession>(new XSession());
  XDisplayOptions options;
  options.screen = "3840x1080x24";
  // An X server normally resets once its last client disconnects. The helpers here connect only
  // briefly, so a reset would drop the monitors, key map and locked modifiers they had set.
  options.no_reset = true;
  auto display = XDisplay::start(options);
  if (!display) return display.error();
  session->display_ = std::move(*display);
  // The geometry is pixels/millimetres for each axis, then the offset. 508 mm is 20 inches, so
  // 1920 pixels give 96 dpi; the second monitor starts at x = 1920 and ends at 3840, the full
  // screen width.
  if (auto set = session->xrandr({"--setmonitor", "left", "1920/508x1080/286+0+0", "screen"}); !set) return set.error();
  if (auto set = session->xrandr({"--setmonitor", "right", "1920/508x1080/286+1920+0", "none"}); !set) {
    return set.error();
  }
  return session;
}

Result<std::unique_ptr<XSession>> XSession::start_backing(win::Machine& machine) {
  auto session = start();
  if (!session) return session.error();
  if (auto backed = win::back_with_x_server(machine, (*session)->name()); !backed) return backed.error();
  return session;
}

remote_control::RemoteControlOptions remote_control_on(std::shared_ptr<win::Machine> machine) {
  remote_control::RemoteControlOptions options;
  options.machine = std::move(machine);
  // Only "s1" resolves to a source; any other id yields none.
  options.session_source = [](std::string_view id) -> std::optional<std::string> {
    if (id == "s1") return std::string("screen:0");
    return std::nullopt;
  };
  options.streamed_source = [](const std::optional<std::string>&) -> std::optional<remote_control::StreamedSource> {
    return std::nullopt;
  };
  options.refresh_capture_cursor_modes = [] {};
  return options;
}

Result<void> XSession::xrandr(const std::vector<std::string>& args) const { return run_x_tool("xrandr", name(), args); }

Result<void> XSession::setxkbmap(const std::vector<std::string>& args) const {
  return run_x_tool("setxkbmap", name(), args);
}

std::vector<std::vector<unsigned long>> XSession::key_map() const {
  std::vector<std::vector<unsigned long>> out;
  Display* d = XOpenDisplay(name().c_str());
  if (d == nullptr) return out;
  if (XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
    // Sized only once the map has been read, so an empty result means failure, while a code
    // without symbols is an empty inner list.
    out.resize(256);
    for (int code = xkb->min_key_code; code <= xkb->max_key_code && code < 256; ++code) {
      for (int group = 0; group < XkbKeyNumGroups(xkb, code); ++group) {
        for (int level = 0; level < XkbKeyGroupWidth(xkb, code, group); ++level) {
          // Levels run fastest: two groups of two levels are stored as group 0 level 0, group 0
          // level 1, group 1 level 0, group 1 level 1.
          out[code].push_back(XkbKeySymEntry(xkb, code, level, group));
        }
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }
  XCloseDisplay(d);
  return out;
}

Result<void> XSession::fill_empty_key_codes() const {
  const auto keys = key_map();
  if (keys.empty()) return fail("cannot read the key map");
  Display* d = XOpenDisplay(name().c_str());
  if (d == nullptr) return fail("cannot open the X display " + name());
  KeySym launcher = 0x1008FF40;  // XF86Launch0
  // 8 is the lowest key code the X protocol allows.
  for (std::size_t code = 8; code < keys.size(); ++code) {
    // A code counts as empty if its list is empty or holds only NoSymbol. The launcher symbol
    // advances only when a code is filled, so no two filled codes share one.
    if (std::any_of(keys[code].begin(), keys[code].end(), [](unsigned long s) { return s != NoSymbol; })) continue;
    KeySym sym = launcher++;
    XChangeKeyboardMapping(d, static_cast<int>(code), 1, &sym, 1);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return ok();
}

Result<void> XSession::lock_modifiers(unsigned mask, bool locked) const {
  Display* d = XOpenDisplay(name().c_str());
  if (d == nullptr) return fail("cannot open the X display " + name());
  // The first mask selects which modifiers to touch, the second their new state. For LockMask (2),
  // locking sends 2 and 2, unlocking 2 and 0; modifiers outside the mask keep their state. The
  // call only queues the request, hence the XSync.
  const bool sent = XkbLockModifiers(d, XkbUseCoreKbd, mask, locked ? mask : 0) == True;
  XSync(d, False);
  XCloseDisplay(d);
  if (!sent) return fail("XkbLockModifiers failed");
  return ok();
}

std::optional<win::Image> XSession::grab(const win::Rect& area) const {
  TempDir dir;
  const auto file = dir.path() / "grab.rgba";
  auto result = run_process("/usr/bin/ffmpeg",
                            {"-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                             fmt::format("{}x{}", area.width(), area.height()), "-i",
                             fmt::format("{}+{},{}", name(), area.left, area.top), "-frames:v", "1", "-f", "rawvideo",
                             "-pix_fmt", "rgba", "-y", file.string()});
  if (result.exit_code != 0) return std::nullopt;
  const std::string bytes = read_file(file);
  win::Image image;
  image.width = area.width();
  image.height = area.height();
  // RGBA takes four bytes a pixel, so 1920 x 1080 must give exactly 8,294,400 bytes; a partial
  // frame is refused. The casts come first so that the product is not computed in int.
  if (bytes.size() != static_cast<std::size_t>(area.width()) * static_cast<std::size_t>(area.height()) * 4) {
    return std::nullopt;
  }
  image.rgba.assign(bytes.begin(), bytes.end());
  return image;
}

std::optional<win::Point> XSession::pointer() const {
  Display* d = XOpenDisplay(name().c_str());
  if (d == nullptr) return std::nullopt;
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  // False when the pointer is on another screen than the root window asked about.
  const bool got = XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
  XCloseDisplay(d);
  if (!got) return std::nullopt;
  return win::Point{x, y};
}

std::optional<XSession::CursorImage> XSession::cursor_image() const {
  Display* d = XOpenDisplay(name().c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<CursorImage> out;
  if (XFixesCursorImage* image = XFixesGetCursorImage(d)) {
    out = CursorImage{image->width, image->height, win::Point{image->xhot, image->yhot}};
    XFree(image);
  }
  XCloseDisplay(d);
  return out;
}

std::size_t XSession::max_request_bytes() const {
  Display* d = XOpenDisplay(name().c_str());
  if (d == nullptr) return 0;
  long units = XExtendedMaxRequestSize(d);
  // The extended size is 0 when the server lacks BIG-REQUESTS. Both calls count in four-byte
  // units, so 65,535 units become 262,140 bytes.
  if (units == 0) units = XMaxRequestSize(d);
  XCloseDisplay(d);
  return static_cast<std::size_t>(units) * 4;
}

Result<std::unique_ptr<TestClient>> TestClient::start(const XSession& session, const std::string& title,
                                                      const win::Rect& rect, std::uint32_t rgb) {
  auto client = std::unique_ptr<TestClient>(new TestClient());
  auto process = webview::ChildProcess::spawn(
      PEXOLAN_X_TEST_CLIENT,
      {title, std::to_string(rect.left), std::to_string(rect.top), std::to_string(rect.width()),
       std::to_string(rect.height()), fmt::format("{:06x}", rgb)},
      webview::browser_environment(session.name()), "/dev/null", &client->pipe_);
  if (!process) return process.error();
  // Stored before the handshake, so that a failed start still ends the child through the
  // destructor.
  client->process_.emplace(std::move(*process));
  const std::string line = client->read_line();
  if (line.rfind("ready ", 0) != 0) return fail("the test client did not come up");
  // The id follows the six characters of "ready ": "ready 4194305" gives 4194305.
  client->window_ = std::stoul(line.substr(6));
  return client;
}

TestClient::~TestClient() {
  pipe_.to_browser.reset();  // the client ends when its command pipe closes
  if (process_) process_->terminate(std::chrono::seconds(3));
}

// Commands and answers are matched by order alone, so a command must be a single line that the
// client answers. One it does not know gets no reply and uses up the whole time limit.
std::string TestClient::ask(const std::string& command) {
  const std::string line = command + "\n";
  if (::write(pipe_.to_browser.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
  return read_line();
}

std::string TestClient::read_line() {
  const auto deadline = Clock::now() + kAnswerLimit;
  while (buffer_.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{pipe_.from_browser.get(), POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is checked again even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(pipe_.from_browser.get(), chunk, sizeof chunk);
    // End of file or a read error ends the wait early, for instance when the client has exited.
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  const auto end = buffer_.find('\n');
  if (end == std::string::npos) return {};
  std::string line = buffer_.substr(0, end);
  // Bytes after the newline stay for the next call: "painted\nte" returns "painted" and keeps
  // "te".
  buffer_.erase(0, end + 1);
  return line;
}

}  // namespace pexolan::testing
