// 1080p frames from the X server, on a private Xvfb (1920 x 1080, openbox):
//   acquired: the desktop duplication of the machine backed by the server (MIT-SHM
//     rows copied once into the frame's texture, XDamage telling that the screen
//     changed), one frame per change;
//   bare: a loop of XShmGetImage of the root plus one copy of the frame into a new
//     buffer (the texture's), with the same change drawn before each frame;
//   target: acquired at least 0.9 of bare's frame rate, in the same run;
//   idle: the processor time of this process while a duplication waits for frames on
//     an unchanging screen, as a share of one core (target: under 2 %).
#include "bench_smoke.h"
#include "platform/win/desktop/x_desktop.h"
#include "platform/win/graphics/d3d11.h"
#include "platform/win/graphics/dxgi_duplication.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/machine/machine.h"
#include "x_display.h"
#include "requirements.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace pexolan;
using Clock = std::chrono::steady_clock;

namespace {

const int kFrames = pexolan::bench::pick(300, 10);
constexpr int kWidth = 1920, kHeight = 1080;

// A client that draws a small change: what makes the next frame.
struct Painter {
  explicit Painter(const std::string& display) : d(XOpenDisplay(display.c_str())) {
    gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  }
  ~Painter() {
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
  void step(int n) {
    XSetForeground(d, gc, static_cast<unsigned long>(n * 2654435761u) & 0xFFFFFF);
    XFillRectangle(d, DefaultRootWindow(d), gc, (n * 37) % (kWidth - 64), (n * 17) % (kHeight - 64), 64, 64);
    XSync(d, False);
  }
  Display* d;
  GC gc;
};

double bare_ms_per_frame(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  XShmSegmentInfo segment{};
  const int screen = DefaultScreen(d);
  XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &segment,
                                  kWidth, kHeight);
  segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
  segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
  shmctl(segment.shmid, IPC_RMID, nullptr);
  XShmAttach(d, &segment);
  Painter painter(display);
  std::vector<std::uint8_t> texture(static_cast<std::size_t>(kWidth) * kHeight * 4);
  const auto start = Clock::now();
  for (int n = 0; n < kFrames; ++n) {
    painter.step(n);
    XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes);
    for (int y = 0; y < kHeight; ++y) {
      std::memcpy(texture.data() + static_cast<std::size_t>(y) * kWidth * 4,
                  image->data + static_cast<std::size_t>(y) * image->bytes_per_line, kWidth * 4);
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  XShmDetach(d, &segment);
  XDestroyImage(image);
  shmdt(segment.shmaddr);
  XCloseDisplay(d);
  return ms / kFrames;
}

double acquired_ms_per_frame(const std::string& display, win::OutputDuplication& duplication) {
  Painter painter(display);
  // The first frame (and any change still under way) before the clock starts.
  if (auto frame = duplication.acquire_next_frame(5000)) (void)duplication.release_frame();
  while (duplication.acquire_next_frame(200)) (void)duplication.release_frame();
  int frames = 0;
  const auto start = Clock::now();
  for (int n = 0; n < kFrames; ++n) {
    painter.step(n);
    auto frame = duplication.acquire_next_frame(5000);
    if (!frame) break;
    ++frames;
    (void)duplication.release_frame();
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return frames == kFrames ? ms / kFrames : -1;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  if (auto missing = pexolan::testing::missing_programs({pexolan::testing::kXvfbProgram, pexolan::testing::kOpenboxProgram})) {
    fmt::print(stderr, "{}\n", *missing);
    return pexolan::testing::missing_exit_code();
  }
  auto display = pexolan::testing::XDisplay::start();
  if (!display) {
    fmt::print(stderr, "no X display: {}\n", display.error().text());
    return 1;
  }
  const std::string name = (*display)->name();
  auto machine = std::make_shared<win::Machine>();
  if (auto backed = win::back_with_x_server(*machine, name); !backed) {
    fmt::print(stderr, "{}\n", backed.error().text());
    return 1;
  }
  auto created = win::d3d11_create_device(machine->graphics(), nullptr, win::DriverType::Hardware, 0, {});
  if (!created) return 1;
  win::OutputDuplication duplication(machine, machine->monitors().front().handle, created->device);

  // Rounds taken in turn, so that a change of the machine's load meets both alike.
  const int kRounds = pexolan::bench::pick(5, 1);
  std::vector<double> bare, acquired;
  for (int round = 0; round < kRounds; ++round) {
    bare.push_back(bare_ms_per_frame(name));
    acquired.push_back(acquired_ms_per_frame(name, duplication));
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double bare_ms = median(bare), acquired_ms = median(acquired);
  fmt::print("bare XShmGetImage + copy: {:.3f} ms a frame (median of {} rounds: {:.3f})\n", bare_ms, kRounds,
             fmt::join(bare, " "));
  fmt::print("acquired through XShm + XDamage: {:.3f} ms a frame ({:.3f})\n", acquired_ms, fmt::join(acquired, " "));
  fmt::print("ratio (bare / acquired): {:.3f} (target at least 0.9)\n", acquired_ms > 0 ? bare_ms / acquired_ms : 0.0);

  // Idle: a duplication waits as a capture thread does, on a screen nothing changes.
  std::atomic<bool> stop{false};
  std::atomic<int> idle_frames{0};
  std::thread waiter([&] {
    while (!stop.load()) {
      if (duplication.acquire_next_frame(500)) {
        ++idle_frames;
        (void)duplication.release_frame();
      }
    }
  });
  std::this_thread::sleep_for(pexolan::bench::pick<std::chrono::milliseconds>(std::chrono::seconds(1), std::chrono::milliseconds(100)));
  const double cpu_before = cpu_seconds();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(pexolan::bench::pick<std::chrono::milliseconds>(std::chrono::seconds(10), std::chrono::milliseconds(500)));
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  stop.store(true);
  waiter.join();
  fmt::print("idle screen: {:.2f} % of one core ({} frames while idle; target under 2 %)\n", 100.0 * cpu / wall,
             idle_frames.load());
  return 0;
}
