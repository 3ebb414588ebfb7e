// The Graphics Capture stand-in's frame pool: the surface holds the source's
// picture clipped to the pool's size on opaque black, the pointer drawn over it;
// a surface is written again only once nothing holds it.
#include "platform/win/desktop/cursor_images.h"
#include "platform/win/graphics/graphics_capture.h"
#include "platform/win/graphics/graphics_system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>

namespace pexolan::win {
namespace {

// Noise gives neighbouring pixels different values, so a shifted row, swapped channels or a wrong
// clip shows up in a comparison. A seed always yields the same picture, because the sequence of
// mt19937 is fixed by the standard; the cast keeps the low eight bits of each number.
Image noise_picture(std::int32_t w, std::int32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  Image image = Image::filled(w, h, Rgba{});
  for (auto& b : image.rgba) b = static_cast<std::uint8_t>(rng());
  return image;
}

// What the surface must hold, worked out pixel by pixel.
std::vector<std::uint8_t> expected_surface(const Image& picture, SizeInt32 size, std::optional<Point> pointer) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size.width) * size.height * 4);
  for (std::int32_t y = 0; y < size.height; ++y)
    for (std::int32_t x = 0; x < size.width; ++x) {
      std::uint8_t* p = out.data() + (static_cast<std::size_t>(y) * size.width + x) * 4;
      // Inside the picture all four channels are copied, including its alpha. Beyond its edge the
      // surface is black with alpha 255, not transparent.
      if (x < picture.width && y < picture.height) {
        const Rgba c = picture.pixel(x, y);
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
      } else {
        p[0] = p[1] = p[2] = 0, p[3] = 255;
      }
    }
  if (pointer) {
    // The cursor picture is stored as BGRA and the surface as RGBA, which is why bytes 0 and 2
    // change places when copied below.
    const auto bgra = cursor_picture_bgra(CursorShape::Arrow);
    for (std::int32_t y = 0; y < kCursorPictureSize; ++y)
      for (std::int32_t x = 0; x < kCursorPictureSize; ++x) {
        const std::uint8_t* s = bgra.data() + (static_cast<std::size_t>(y) * kCursorPictureSize + x) * 4;
        // The pointer's point is where the top-left pixel of its picture goes; no hot spot is
        // subtracted.
        const std::int32_t tx = pointer->x + x, ty = pointer->y + y;
        // Transparent cursor pixels leave the picture visible, and those off the surface are
        // dropped. With the pointer at (-5, -6), the first cursor pixel that can appear is (5, 6),
        // landing on (0, 0).
        if (s[3] == 0 || tx < 0 || ty < 0 || tx >= size.width || ty >= size.height) continue;
        std::uint8_t* p = out.data() + (static_cast<std::size_t>(ty) * size.width + tx) * 4;
        p[0] = s[2], p[1] = s[1], p[2] = s[0], p[3] = 255;
      }
  }
  return out;
}

// Returns a copy of the bytes, so a result stays comparable even if the surface is written again
// later.
std::vector<std::uint8_t> pixels_of(const CaptureFrame& frame) {
  const auto bytes = std::as_const(*frame.surface).bytes();
  return {bytes.begin(), bytes.end()};
}

class CapturePool : public ::testing::Test {
 protected:
  // graphics_ already has its value here, since default member initializers run before the
  // constructor's body.
  CapturePool() {
    auto device = d3d11_create_device(*graphics_, nullptr, DriverType::Hardware, 0, {})->device;
    direct3d_ = *create_direct3d11_device_from_dxgi_device(device);
  }
  std::shared_ptr<GraphicsMachine> graphics_ = GraphicsMachine::standard();
  std::shared_ptr<Direct3DDevice> direct3d_;
};

TEST_F(CapturePool, SurfaceHoldsThePictureClippedOnBlackWithThePointer) {
  const SizeInt32 size{40, 30};
  struct Case {
    const char* what;
    std::int32_t w, h;
    std::optional<Point> pointer;
  };
  const Case cases[] = {
      {"same size", 40, 30, std::nullopt},
      {"smaller picture", 25, 17, Point{3, 4}},
      {"larger picture", 57, 44, Point{-5, -6}},
      {"pointer over the bottom-right edge", 40, 30, Point{35, 26}},
      {"narrower, taller", 12, 50, Point{39, 29}},
  };
  // One pool with a single buffer serves all the cases. Each frame is released at the end of its
  // pass, so a later picture may be drawn over an earlier one, and leftovers of a larger picture
  // or an old pointer would be caught.
  auto pool = *create_free_threaded_frame_pool(direct3d_, DxgiFormat::R8G8B8A8Unorm, 1, size);
  unsigned seed = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Image picture = noise_picture(c.w, c.h, ++seed);
    pool->deliver(picture, c.pointer);
    auto frame = pool->try_get_next_frame();
    ASSERT_TRUE(frame);
    // The content size is that of the source and not of the surface: the 57 x 44 picture reports
    // 57 x 44 although only 40 x 30 of it fits.
    EXPECT_EQ(frame->content_size, (SizeInt32{c.w, c.h}));
    EXPECT_EQ(pixels_of(*frame), expected_surface(picture, size, c.pointer));
  }
}

TEST_F(CapturePool, AFrameStillHeldIsNeverWrittenOver) {
  const SizeInt32 size{16, 8};
  auto pool = *create_free_threaded_frame_pool(direct3d_, DxgiFormat::R8G8B8A8Unorm, 1, size);
  const Image first = noise_picture(16, 8, 1), second = noise_picture(16, 8, 2), third = noise_picture(16, 8, 3);
  pool->deliver(first, std::nullopt);
  auto held = pool->try_get_next_frame();
  ASSERT_TRUE(held);
  // The pool was made with one buffer and held still has it, so this delivery must go to another
  // surface instead of overwriting or being dropped.
  pool->deliver(second, std::nullopt);
  EXPECT_EQ(pixels_of(*held), expected_surface(first, size, std::nullopt)) << "the held frame kept its picture";
  auto next = pool->try_get_next_frame();
  ASSERT_TRUE(next);
  EXPECT_NE(next->surface, held->surface);
  EXPECT_EQ(pixels_of(*next), expected_surface(second, size, std::nullopt));
  // Once released, a surface is written again in place.
  const Texture2D* released = next->surface.get();
  next.reset();
  pool->deliver(third, std::nullopt);
  auto again = pool->try_get_next_frame();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->surface.get(), released);
  EXPECT_EQ(pixels_of(*again), expected_surface(third, size, std::nullopt));
  // Checked again after the third delivery, because reuse of the released surface must not reach
  // the one still held.
  EXPECT_EQ(pixels_of(*held), expected_surface(first, size, std::nullopt));
}

}  // namespace
}  // namespace pexolan::win
