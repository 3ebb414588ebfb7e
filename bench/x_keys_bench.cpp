// Keys injected into the X server by the machine backed by it, on a private Xvfb
// with the Brazilian ABNT2 layout, against bare XTEST calls in the same run; an Xlib
// program's window counts the key presses it receives (modifier keys left out):
//   keys: letters as virtual-key records (down and up), one SendInput call a key;
//   characters: "/?ç<>[" as Unicode records, typed with the layout's own keys and the
//     modifiers of their levels;
//   bare: the same key codes (and Shift where the level needs it) pressed and released
//     with XTestFakeKeyEvent on a connection of its own, flushed after each key;
//   figures: keys per second (a burst, until the window has them all) and the median
//     latency of one key (injected alone, until the window has it);
//   target: the backing at least 0.8 of bare's keys per second, and bare's latency at
//     least 0.8 of the backing's, for letters and characters. The backing follows the
//     keyboard's state through the server's notices rather than asking for it before
//     each character; it asks again only after keys that may have changed it.
#include "bench_smoke.h"
#include "platform/win/desktop/input.h"
#include "platform/win/desktop/x_desktop.h"
#include "platform/win/machine/machine.h"
#include "fixtures.h"
#include "requirements.h"
#include "x_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace pexolan;
using Clock = std::chrono::steady_clock;

namespace {

const int kBurst = pexolan::bench::pick(2000, 20);
const int kAlone = pexolan::bench::pick(300, 5);
constexpr auto kHangGuard = std::chrono::seconds(60);

// A full-screen window that holds the input focus and counts the key presses it
// receives, modifiers left out.
class Reader {
 public:
  explicit Reader(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    const int screen = DefaultScreen(d_);
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, static_cast<unsigned>(DisplayWidth(d_, screen)),
                                  static_cast<unsigned>(DisplayHeight(d_, screen)), 0, 0, 0xFFFFFF);
    XSelectInput(d_, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(d_, window_);
    for (;;) {
      XEvent event;
      XNextEvent(d_, &event);
      if (event.type == MapNotify) break;
    }
    XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() {
    stop_.store(true);
    thread_.join();
    XCloseDisplay(d_);
  }

  int count() const { return count_.load(); }
  // Waits until `n` presses have come; false when they did not within the guard.
  bool wait_for(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return count_.load() >= n; });
  }

 private:
  void run() {
    while (!stop_.load()) {
      while (XPending(d_) > 0) {
        XEvent event;
        XNextEvent(d_, &event);
        if (event.type != KeyPress) continue;
        const KeySym sym = XkbKeycodeToKeysym(d_, static_cast<KeyCode>(event.xkey.keycode), 0, 0);
        if (IsModifierKey(sym)) continue;
        {
          std::lock_guard lock(mutex_);
          count_.fetch_add(1);
        }
        changed_.notify_all();
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      (void)::poll(&p, 1, 50);
    }
  }

  Display* d_;
  Window window_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

struct Figures {
  double keys_per_second = 0;
  double median_latency_us = 0;
};

// `inject(i)` puts in the i-th key; the reader must see each one.
Figures measure(Reader& reader, const std::function<void(int)>& inject) {
  Figures out;
  int base = reader.count();
  const auto start = Clock::now();
  for (int i = 0; i < kBurst; ++i) inject(i);
  if (!reader.wait_for(base + kBurst)) return out;
  out.keys_per_second = kBurst / std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> latencies;
  for (int i = 0; i < kAlone; ++i) {
    base = reader.count();
    const auto sent = Clock::now();
    inject(i);
    if (!reader.wait_for(base + 1)) return Figures{};
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  std::sort(latencies.begin(), latencies.end());
  out.median_latency_us = latencies[latencies.size() / 2];
  return out;
}

// A key of the layout: its code and whether its level needs Shift.
struct LayoutKey {
  KeyCode code = 0;
  bool shift = false;
};

LayoutKey layout_key(Display* d, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  return LayoutKey{code, XkbKeycodeToKeysym(d, code, 0, 0) != sym};
}

void print(const char* what, const Figures& bare, const Figures& backed) {
  fmt::print("{}: bare XTEST {:.0f} keys/s, {:.0f} us a key; backing {:.0f} keys/s, {:.0f} us a key\n", what,
             bare.keys_per_second, bare.median_latency_us, backed.keys_per_second, backed.median_latency_us);
  fmt::print("{}: ratio keys/s (backing / bare) {:.3f}, latency (bare / backing) {:.3f} (targets at least 0.8)\n", what,
             bare.keys_per_second > 0 ? backed.keys_per_second / bare.keys_per_second : 0.0,
             backed.median_latency_us > 0 ? bare.median_latency_us / backed.median_latency_us : 0.0);
}

}  // namespace

int main() {
  if (auto missing = pexolan::testing::missing_programs(
          {pexolan::testing::kXvfbProgram, pexolan::testing::kOpenboxProgram, "/usr/bin/setxkbmap"})) {
    fmt::print(stderr, "{}\n", *missing);
    return pexolan::testing::missing_exit_code();
  }
  pexolan::testing::XDisplayOptions options;
  options.no_reset = true;
  options.window_manager = false;
  auto display = pexolan::testing::XDisplay::start(options);
  if (!display) {
    fmt::print(stderr, "no X display: {}\n", display.error().text());
    return 1;
  }
  const std::string name = (*display)->name();
  if (pexolan::testing::run_process("/usr/bin/setxkbmap", {"-display", name, "-layout", "br", "-variant", "abnt2"})
          .exit_code != 0) {
    fmt::print(stderr, "setxkbmap failed\n");
    return 1;
  }
  auto machine = std::make_shared<win::Machine>();
  if (auto backed = win::back_with_x_server(*machine, name); !backed) {
    fmt::print(stderr, "{}\n", backed.error().text());
    return 1;
  }
  Reader reader(name);
  Display* bare = XOpenDisplay(name.c_str());

  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  const std::u16string characters = u"/?ç<>[";
  std::vector<LayoutKey> letter_keys, character_keys;
  for (char c : letters) letter_keys.push_back(layout_key(bare, static_cast<KeySym>(c)));
  for (char16_t c : characters) character_keys.push_back(layout_key(bare, static_cast<KeySym>(c)));
  const KeyCode shift = XKeysymToKeycode(bare, XK_Shift_L);
  const auto bare_key = [&](const LayoutKey& key) {
    if (key.shift) XTestFakeKeyEvent(bare, shift, True, CurrentTime);
    XTestFakeKeyEvent(bare, key.code, True, CurrentTime);
    XTestFakeKeyEvent(bare, key.code, False, CurrentTime);
    if (key.shift) XTestFakeKeyEvent(bare, shift, False, CurrentTime);
    XFlush(bare);
  };
  const auto send = [&](std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    const win::InputRecord records[] = {win::keyboard_input(vk, scan, flags, 0),
                                        win::keyboard_input(vk, scan, flags | win::kKeyEventKeyUp, 0)};
    (void)win::send_input(*machine, records, static_cast<int>(win::kInputRecordSize));
  };

  // Rounds taken in turn, so that a change of the machine's load meets both alike.
  const int kRounds = pexolan::bench::pick(3, 1);
  std::vector<Figures> bare_keys, backed_keys, bare_characters, backed_characters;
  for (int round = 0; round < kRounds; ++round) {
    bare_keys.push_back(measure(reader, [&](int i) { bare_key(letter_keys[i % letter_keys.size()]); }));
    backed_keys.push_back(measure(reader, [&](int i) {
      send(static_cast<std::uint16_t>('A' + i % letters.size()), 0, 0);
    }));
    bare_characters.push_back(measure(reader, [&](int i) { bare_key(character_keys[i % character_keys.size()]); }));
    backed_characters.push_back(measure(reader, [&](int i) {
      send(0, characters[i % characters.size()], win::kKeyEventUnicode);
    }));
  }
  XCloseDisplay(bare);
  const auto median = [](std::vector<Figures> v) {
    Figures out;
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.keys_per_second < b.keys_per_second; });
    out.keys_per_second = v[v.size() / 2].keys_per_second;
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.median_latency_us < b.median_latency_us; });
    out.median_latency_us = v[v.size() / 2].median_latency_us;
    return out;
  };
  print("letters (virtual keys)", median(bare_keys), median(backed_keys));
  print("characters (Unicode records)", median(bare_characters), median(backed_characters));
  for (const auto* all : {&bare_keys, &backed_keys, &bare_characters, &backed_characters}) {
    for (const Figures& f : *all) {
      if (f.keys_per_second == 0) {
        fmt::print(stderr, "a window did not receive every key\n");
        return 1;
      }
    }
  }
  return 0;
}
