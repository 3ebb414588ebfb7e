/*
 * Checks how a cursor handle becomes PNG frames with a size, a hot spot and an id. The fixture's
 * tests build cursors on a simulated machine, capture them and, where pixels matter, decode the
 * PNG again, so the checks apply to the encoded file and not to an intermediate buffer. The
 * fixture notes the number of live GDI objects after creating a cursor and compares it at the end,
 * so a capture that leaves an object behind fails. Injected faults in single Windows calls force
 * the fallback paths. The last tests call the conversion and encoding functions directly.
 */
#include "common/encoding.h"
#include "common/sha256.h"
#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/gdi.h"
#include "platform/win/machine/machine.h"
#include "remote_control/remote_control_cursor_image.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <array>
#include <vector>

namespace pexolan::remote_control {
namespace {

using Rgba = std::array<std::uint8_t, 4>;

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::vector<std::uint8_t> png;
  // Pixels lie row by row with four bytes each: at width 4, the pixel (1, 2) starts at (2 * 4 + 1)
  // * 4 = 36. The coordinates must lie inside the picture, as they are not checked.
  Rgba at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

// Decodes the image's PNG with stb_image and has pngcheck look at the file.
Decoded decode(const CursorImage& image) {
  Decoded out;
  auto png = base64_decode(image.png_base64);
  EXPECT_TRUE(png.has_value());
  // The ASSERT macros need a function that returns void, so failures are recorded with EXPECT and
  // an early return.
  if (!png) return out;
  out.png = *png;
  int w = 0, h = 0, channels = 0;
  // The final 4 asks for RGBA output whatever the file holds, while channels receives the file's
  // own count. The check for 4 below thus proves that the PNG itself stores alpha.
  stbi_uc* pixels = stbi_load_from_memory(png->data(), static_cast<int>(png->size()), &w, &h, &channels, 4);
  EXPECT_NE(pixels, nullptr);
  if (pixels == nullptr) return out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(pixels);
  EXPECT_EQ(out.width, image.width);
  EXPECT_EQ(out.height, image.height);
  EXPECT_EQ(channels, 4);

  pexolan::testing::TempDir dir;
  pexolan::testing::write_file(dir / "cursor.png", std::string(png->begin(), png->end()));
  auto checked = pexolan::testing::run_process("/usr/bin/pngcheck", {"-q", (dir / "cursor.png").string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  return out;
}

// Colours go in as blue, green, red, alpha, while the decoded pixels are red, green, blue, alpha.
// {255, 0, 0, 0} is therefore blue. The mask has one byte per pixel.
win::IconFrame frame_of(std::int32_t w, std::int32_t h, std::array<std::uint8_t, 4> bgra, std::uint8_t and_bit = 0) {
  win::IconFrame f;
  f.width = w;
  f.height = h;
  for (std::int32_t i = 0; i < w * h; ++i) f.color_bgra.insert(f.color_bgra.end(), bgra.begin(), bgra.end());
  f.and_mask.assign(static_cast<std::size_t>(w * h), and_bit);
  return f;
}

class CursorImageTest : public ::testing::Test {
 protected:
  win::Hicon make(std::vector<win::IconFrame> frames, win::Point hot = {}) {
    win::IconDesign design;
    design.frames = std::move(frames);
    design.hot_spot = hot;
    auto icon = win::create_icon(machine, design);
    EXPECT_TRUE(icon.has_value());
    // Counted after the cursor exists, so its own bitmaps are part of the baseline. With several
    // cursors in one test the latest count stands.
    baseline = win::live_gdi_objects(machine);
    return icon.value();
  }
  void TearDown() override { EXPECT_EQ(win::live_gdi_objects(machine), baseline) << "a GDI object was left"; }

  win::Machine machine;
  std::size_t baseline = 0;
};

TEST_F(CursorImageTest, DrawnPixelsKeepColourAlphaAndInversion) {
  // Left column inverting (mask 1, colour white), the rest opaque blue.
  win::IconFrame f = frame_of(4, 4, {255, 0, 0, 0});
  for (int y = 0; y < 4; ++y) {
    // The mask has one entry per pixel and the colours four bytes, so the first pixel of row y is
    // at y * 4 in one and at y * 16 in the other.
    f.and_mask[y * 4] = 1;
    for (int c = 0; c < 3; ++c) f.color_bgra[y * 16 + c] = 255;
  }
  const win::Hicon inverting = make({f});
  auto frames = capture_cursor_image(machine, inverting);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 1u);
  Decoded d = decode(frames->front());
  // An inverting pixel has no colour of its own, so it comes out as a fixed dark grey that is
  // slightly transparent.
  EXPECT_EQ(d.at(0, 2), (Rgba{28, 28, 28, 220}));
  // Opaque although the fourth colour byte was 0: the alpha comes from how the pixel is drawn, not
  // from that byte.
  EXPECT_EQ(d.at(1, 2), (Rgba{0, 0, 255, 255}));

  // Alpha is 255 less the gap between the two drawings, 255 - (227 - 100) = 128. Dividing it out
  // gives 100 * 255 / 128 = 199 for blue and 50 * 255 / 128 = 100 for green, so rounding costs
  // blue one step.
  const win::Hicon half = make({frame_of(2, 2, {200, 100, 0, 128})});
  frames = capture_cursor_image(machine, half);
  ASSERT_TRUE(frames.has_value());
  // Drawn as (100, 50, 0) on black and (227, 177, 127) on white: alpha 128 and the
  // colour divided back out.
  EXPECT_EQ(decode(frames->front()).at(1, 1), (Rgba{0, 100, 199, 128}));
}

TEST_F(CursorImageTest, UndrawableMonochromeCursorIsReadFromItsMask) {
  // 3 x 3, the centre inverting, the corner (0, 0) white, the rest transparent.
  win::IconFrame f;
  // No colour pixels are given, which makes this a monochrome cursor. Per pixel, mask 0 with xor 1
  // is white, 1 with 1 inverts the screen and 1 with 0 is transparent.
  f.width = f.height = 3;
  f.and_mask = {0, 1, 1, 1, 1, 1, 1, 1, 1};
  f.xor_mask = {1, 0, 0, 0, 1, 0, 0, 0, 0};
  const win::Hicon mono = make({f});
  // The count 0 makes DrawIconEx fail until it is cleared, so the picture can come only from the
  // mask bits.
  machine.faults().fail(win::Call::DrawIconEx, win::kErrorGenFailure, 0);
  auto frames = capture_cursor_image(machine, mono);
  machine.faults().clear(win::Call::DrawIconEx);
  ASSERT_TRUE(frames.has_value());
  Decoded d = decode(frames->front());
  EXPECT_EQ(d.at(1, 1), (Rgba{17, 24, 39, 255}));
  // The four direct neighbours of the inverting centre are transparent in the mask but get a light
  // outline. Diagonal ones do not: (0, 0) keeps its own white and (2, 2) stays clear.
  for (auto [x, y] : {std::pair{1u, 0u}, {0u, 1u}, {2u, 1u}, {1u, 2u}}) EXPECT_EQ(d.at(x, y), (Rgba{255, 255, 255, 215}));
  EXPECT_EQ(d.at(0, 0), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(d.at(2, 2), (Rgba{0, 0, 0, 0}));
}

TEST_F(CursorImageTest, LargeCursorIsScaledWithItsHotSpot) {
  win::IconFrame f = frame_of(256, 256, {0, 0, 0, 255});
  // Red equals the column number in this row, so a decoded value tells which source column it was
  // taken from.
  for (int i = 0; i < 256; ++i) f.color_bgra[static_cast<std::size_t>(i) * 4 + 2] = static_cast<std::uint8_t>(i);  // red ramp in row 0
  const win::Hicon big = make({f}, win::Point{101, 51});
  auto frames = capture_cursor_image(machine, big);
  ASSERT_TRUE(frames.has_value());
  const CursorImage& image = frames->front();
  // The picture is halved to 128 pixels, and the hot spot has to shrink with it or clicks would
  // appear beside the tip: 51 / 2 = 25.5 becomes 26.
  EXPECT_EQ(image.width, 128u);
  EXPECT_EQ(image.height, 128u);
  EXPECT_EQ(image.hot_x, 51u);  // 50.5 rounded away from zero
  EXPECT_EQ(image.hot_y, 26u);
  Decoded d = decode(image);
  EXPECT_EQ(d.at(10, 0)[0], 20);  // source column 20
}

TEST_F(CursorImageTest, IdHashesSizeHotSpotAndPngAndIsEqualAcrossHandles) {
  const win::Hicon a = make({frame_of(32, 32, {9, 80, 200, 255})}, win::Point{5, 3});
  const win::Hicon b = make({frame_of(32, 32, {9, 80, 200, 255})}, win::Point{5, 3});
  auto first = capture_cursor_image(machine, a);
  auto second = capture_cursor_image(machine, b);
  ASSERT_TRUE(first && second);
  const CursorImage& image = first->front();
  EXPECT_EQ(image.image_id, second->front().image_id);
  EXPECT_EQ(image.png_base64, second->front().png_base64);
  Decoded d = decode(image);
  // The id is the first 16 hex digits of the hash over this text and the raw PNG bytes, not their
  // base64 form. Equal pictures with different hot spots therefore get different ids.
  std::string hashed = "32:32:5:3:" + std::string(d.png.begin(), d.png.end());
  EXPECT_EQ(image.image_id, sha256_hex(hashed).substr(0, 16));
  EXPECT_EQ(d.at(0, 0), (Rgba{200, 80, 9, 255}));
}

TEST_F(CursorImageTest, AnimatedCursorGivesOneFramePerStepUpToTheLimit) {
  struct Case {
    std::size_t steps;
    std::size_t frames;
  };
  for (const Case c : {Case{1, 1}, Case{3, 3}, Case{48, 48}, Case{60, 48}}) {
    SCOPED_TRACE(c.steps);
    std::vector<win::IconFrame> steps;
    // The blue value i * 4 reaches at most 59 * 4 = 236, so it fits in a byte and no two steps
    // look alike.
    for (std::size_t i = 0; i < c.steps; ++i)
      steps.push_back(frame_of(8, 8, {static_cast<std::uint8_t>(i * 4), 0, 0, 255}));
    const win::Hicon icon = make(steps);
    auto frames = capture_cursor_image(machine, icon);
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(frames->size(), c.frames);
    if (frames->size() > 1) {
      EXPECT_NE(frames->at(0).image_id, frames->at(1).image_id);
    }
    ASSERT_TRUE(win::destroy_icon(machine, icon).has_value());
    // The destroyed cursor's objects are gone, so the old count would be too high for the
    // comparison in TearDown.
    baseline = win::live_gdi_objects(machine);
  }
}

TEST_F(CursorImageTest, StillCursorIsDrawnFourTimesAndGivesOneFrame) {
  const win::Hicon still = make({frame_of(8, 8, {1, 2, 3, 255})});
  // The counter also includes earlier calls, so only the difference belongs to this capture.
  const std::uint32_t before = machine.faults().count(win::Call::DrawIconEx);
  auto frames = capture_cursor_image(machine, still);
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(frames->size(), 1u);
  EXPECT_EQ(machine.faults().count(win::Call::DrawIconEx) - before, 8u);  // frames 0 to 3, black and white
}

TEST_F(CursorImageTest, FailuresGiveNothingAndLeaveNoObject) {
  // One cursor serves all the failures below, so the final object count covers each of these
  // paths.
  const win::Hicon icon = make({frame_of(8, 8, {1, 2, 3, 255})});
  EXPECT_FALSE(capture_cursor_image(machine, 0).has_value());
  // A value that is no cursor on this machine gives an empty result, just like a zero handle.
  EXPECT_FALSE(capture_cursor_image(machine, 0x4242).has_value());
  for (win::Call call : {win::Call::GetDC, win::Call::CreateCompatibleDC}) {
    machine.faults().fail(call, win::kErrorNotEnoughMemory);
    EXPECT_FALSE(capture_cursor_image(machine, icon).has_value());
  }
  // GetIconInfo of the handle fails once: the private copy answers instead.
  machine.faults().fail(win::Call::GetIconInfo, win::kErrorNotEnoughMemory);
  EXPECT_TRUE(capture_cursor_image(machine, icon).has_value());
  // No DIB section and no bitmap bits either: nothing.
  machine.faults().fail(win::Call::CreateDIBSection, win::kErrorNotEnoughMemory, 0);
  machine.faults().fail(win::Call::GetDIBits, win::kErrorNotEnoughMemory, 0);
  EXPECT_FALSE(capture_cursor_image(machine, icon).has_value());
  // Only this fault is lifted. CreateDIBSection must go on failing for the next capture to take
  // the path through the colour bitmap.
  machine.faults().clear(win::Call::GetDIBits);
  // Without DIB sections the colour bitmap is read instead.
  auto read = capture_cursor_image(machine, icon);
  machine.faults().clear(win::Call::CreateDIBSection);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(decode(read->front()).at(0, 0), (Rgba{3, 2, 1, 255}));
  // An unreadable size falls back to the system's cursor size.
  machine.faults().fail(win::Call::GetObject, win::kErrorNotEnoughMemory);
  auto sized = capture_cursor_image(machine, icon);
  ASSERT_TRUE(sized.has_value());
  // The cursor itself is 8 pixels wide, so a width of 32 can only come from the fallback size.
  EXPECT_EQ(sized->front().width, 32u);
}

struct ColorCase {
  const char* name;
  std::vector<std::uint8_t> color;  // 2 pixels, B G R fourth
  // No mask at all and a mask that is too short are different cases, hence the optional.
  std::optional<std::vector<std::uint8_t>> mask;
  std::vector<std::uint8_t> rgba;
};

TEST(CursorBitmapConversion, ColourBitmapAlphaComesFromAlphaMaskOrBlackness) {
  // If a fourth byte is not zero, those bytes are the alpha, so the first pixel stays at 0 while
  // the second has 128. If all are zero the mask decides, black for opaque and white for
  // transparent, and a pixel beyond a short mask gets 0. With no mask either, pure black is
  // transparent and other colours are opaque. Colour data too short for the size gives a fully
  // transparent picture.
  const ColorCase cases[] = {
      {"alpha byte", {10, 20, 30, 0, 40, 50, 60, 128}, std::nullopt, {30, 20, 10, 0, 60, 50, 40, 128}},
      {"mask", {10, 20, 30, 0, 40, 50, 60, 0}, std::vector<std::uint8_t>{0, 0, 0, 0, 255, 255, 255, 0},
       {30, 20, 10, 255, 60, 50, 40, 0}},
      {"short mask", {10, 20, 30, 0, 0, 0, 0, 0}, std::vector<std::uint8_t>{255, 255, 255, 0},
       {30, 20, 10, 0, 0, 0, 0, 0}},
      {"blackness", {10, 20, 30, 0, 0, 0, 0, 0}, std::nullopt, {30, 20, 10, 255, 0, 0, 0, 0}},
      {"short colour", {10, 20, 30, 0}, std::nullopt, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::span<const std::uint8_t>> mask;
    if (c.mask) mask = std::span<const std::uint8_t>(*c.mask);
    EXPECT_EQ(color_cursor_to_rgba(2, 1, c.color, mask), c.rgba);
  }
}

TEST(CursorBitmapConversion, EncoderRefusesWrongSizes) {
  CursorPicture empty;
  EXPECT_EQ(encode_cursor_png(empty).error().text(), "Invalid cursor RGBA dimensions");
  CursorPicture short_rgba;
  short_rgba.width = short_rgba.height = 2;
  // A picture of 2 x 2 needs 16 bytes, so this is one short.
  short_rgba.rgba.resize(15);
  EXPECT_EQ(encode_cursor_png(short_rgba).error().text(), "Invalid cursor RGBA dimensions");
  CursorPicture wide;
  wide.width = 300;
  // A width that needs scaling together with a zero height: fitting has to cope with it, and the
  // encoder must still refuse the result.
  wide.height = 0;
  EXPECT_FALSE(encode_cursor_png(fit_cursor_image(wide)).has_value());
  // Bits too short for the size give a full-sized transparent picture, 4 * 4 * 4 = 64 zero bytes.
  // Had the zero bits been used, they would have meant opaque black.
  EXPECT_TRUE(mono_cursor_to_rgba(4, 4, std::vector<std::uint8_t>(10)) == std::vector<std::uint8_t>(64, 0));
}

}  // namespace
}  // namespace pexolan::remote_control
