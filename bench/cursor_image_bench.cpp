// Cursor image capture of a still 32 x 32 cursor, against one libpng encode of the
// same picture measured in the same run. A still cursor is drawn on black and white
// and encoded for frames 0 to 3 before it counts as still, so the target is at most
// 6 times the single encode.
#include "bench_smoke.h"
#include "platform/win/desktop/gdi.h"
#include "platform/win/machine/machine.h"
#include "remote_control/remote_control_cursor_image.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <vector>

using namespace pexolan;
using namespace pexolan::remote_control;

namespace {

// Nanoseconds per call of `body`, over `rounds` calls after a warm-up.
template <class Body>
double per_call_ns(int rounds, Body&& body) {
  for (int i = 0; i < rounds / 10 + 1; ++i) body();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) body();
  const auto spent = std::chrono::steady_clock::now() - start;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()) / rounds;
}

}  // namespace

int main() {
  constexpr int kSide = 32;
  win::IconFrame frame;
  frame.width = frame.height = kSide;
  frame.and_mask.assign(kSide * kSide, 0);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const bool inside = x <= y / 2 + 1;
      frame.color_bgra.insert(frame.color_bgra.end(), {static_cast<std::uint8_t>(x * 8), static_cast<std::uint8_t>(y * 8),
                                                       200, static_cast<std::uint8_t>(inside ? 255 : 0)});
    }
  win::Machine machine;
  win::IconDesign design;
  design.frames = {frame};
  design.hot_spot = {5, 3};
  const win::Hicon cursor = win::create_icon(machine, design).value();

  auto frames = capture_cursor_image(machine, cursor);
  if (!frames || frames->size() != 1) {
    fmt::print("capture failed\n");
    return 1;
  }
  // The picture the capture recovers, encoded alone as the baseline.
  CursorPicture picture;
  picture.width = picture.height = kSide;
  picture.rgba.resize(kSide * kSide * 4);
  for (std::size_t p = 0; p < picture.rgba.size() / 4; ++p) {
    const std::uint8_t* c = frame.color_bgra.data() + p * 4;
    picture.rgba[p * 4] = c[2];
    picture.rgba[p * 4 + 1] = c[1];
    picture.rgba[p * 4 + 2] = c[0];
    picture.rgba[p * 4 + 3] = c[3];
  }

  const int kRounds = pexolan::bench::pick(2000, 20);
  const double png_ns = per_call_ns(kRounds, [&] { (void)encode_rgba_png(kSide, kSide, picture.rgba); });
  const double capture_ns = per_call_ns(kRounds, [&] { (void)capture_cursor_image(machine, cursor); });
  fmt::print("libpng encode of 32 x 32:     {:9.1f} us\n", png_ns / 1000);
  fmt::print("capture_cursor_image (still): {:9.1f} us\n", capture_ns / 1000);
  fmt::print("ratio: {:.2f} (target: at most 6)\n", capture_ns / png_ns);
  fmt::print("GDI objects left: {}\n", win::live_gdi_objects(machine) - 1);
  return 0;
}
