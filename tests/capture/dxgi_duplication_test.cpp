// DXGI duplication over the simulated desktop: upright frames for every rotation,
// the pointer drawn by its shape type, shape checks, and the duplicator's failures.
#include "capture/video_dxgi.h"
#include "platform/win/desktop/cursor.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/machine/machine.h"

#include <gtest/gtest.h>

namespace pexolan::capture {
namespace {

// Steps by the row pitch because rows of a texture may be padded beyond width * 4. The bytes are
// returned in memory order, so the first is red only in an R8G8B8A8 texture, which is what the
// composed frames are.
win::Rgba pixel_of(const win::Texture2D& t, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = t.bytes().data() + static_cast<std::size_t>(y) * t.row_pitch() + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// A picture whose every pixel differs.
win::Image numbered(std::int32_t w, std::int32_t h) {
  // Red follows the column and green the row: pixel (2, 1) is {50, 50, 99, 255}. The casts wrap at
  // 256, and the values start to repeat after 64 columns or 32 rows, so the pixels are distinct up
  // to that size.
  win::Image image = win::Image::filled(w, h, {});
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x)
      image.set_pixel(x, y, {static_cast<std::uint8_t>(10 + x * 20), static_cast<std::uint8_t>(10 + y * 40), 99, 255});
  return image;
}

// A simulated machine with a monitor showing the numbered picture. The size is that of the upright
// desktop, also for a rotated panel.
struct Desk {
  explicit Desk(win::Rotation rotation = win::Rotation::Identity, std::int32_t w = 4, std::int32_t h = 3) {
    win::MonitorSettings settings;
    // With the monitor at the origin, desktop coordinates given to move_cursor are also pixel
    // coordinates in the composed frame.
    settings.rect = win::Rect::from_size(0, 0, w, h);
    settings.rotation = rotation;
    monitor = machine->add_monitor(settings);
    machine->paint_monitor(monitor, numbered(w, h));
    // Hidden by default, so that a frame shows the plain picture unless the test asks for the
    // pointer.
    machine->set_cursor_visible(false);
  }
  std::shared_ptr<win::Machine> machine = std::make_shared<win::Machine>();
  win::Hmonitor monitor{};
  win::DuplicationSystem& duplication() const { return *machine->graphics().duplication; }
};

// Reduces an acquisition to a texture or null. An error is recorded as a test failure with its
// HRESULT text, while a time-out without a new frame gives null and no message, so callers assert
// the result before using it.
std::shared_ptr<win::Texture2D> acquire(DesktopDuplicator& d, bool remote = false) {
  auto outcome = acquire_composed_frame(d, remote);
  EXPECT_TRUE(outcome) << win::hresult_text(outcome.error().hr);
  if (!outcome || !std::holds_alternative<std::shared_ptr<win::Texture2D>>(*outcome)) return nullptr;
  return std::get<std::shared_ptr<win::Texture2D>>(*outcome);
}

TEST(DxgiComposition, EveryRotationComesOutUpright) {
  for (win::Rotation rotation : {win::Rotation::Identity, win::Rotation::Rotate90, win::Rotation::Rotate180,
                                 win::Rotation::Rotate270}) {
    SCOPED_TRACE(static_cast<int>(rotation));
    Desk desk(rotation);
    auto d = open_desktop_duplication(desk.machine, desk.monitor);
    ASSERT_TRUE(d);
    // The duplicator keeps the rotation as a plain number, but its frame size is already the
    // upright one: 4 x 3 even when the panel is turned by 90 degrees.
    EXPECT_EQ(d->rotation, static_cast<std::uint8_t>(rotation));
    EXPECT_EQ(d->frame_width, 4u);
    EXPECT_EQ(d->frame_height, 3u);
    auto frame = acquire(*d);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->desc().width, 4u);
    ASSERT_EQ(frame->desc().height, 3u);
    EXPECT_EQ(frame->desc().format, win::DxgiFormat::R8G8B8A8Unorm);
    const win::Image want = numbered(4, 3);
    for (std::uint32_t y = 0; y < 3; ++y)
      for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(pixel_of(*frame, x, y), want.pixel(x, y)) << x << "," << y;
  }
}

TEST(DxgiComposition, PortraitPanelOfFullHdGivesUprightFramesWithThePointerInPlace) {
  Desk desk(win::Rotation::Rotate90, 1080, 1920);
  // Replaces the numbered picture with black, so that the white inside of the arrow stands out.
  desk.machine->fill_monitor(desk.monitor, {0, 0, 0, 255});
  desk.machine->set_cursor_visible(true);
  desk.machine->move_cursor({100, 1500});
  auto d = open_desktop_duplication(desk.machine, desk.monitor);
  ASSERT_TRUE(d);
  auto frame = acquire(*d);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->desc().width, 1080u);
  EXPECT_EQ(frame->desc().height, 1920u);
  // The arrow's tip is outlined in black, its inside white, at the pointer position.
  EXPECT_EQ(pixel_of(*frame, 101, 1505), (win::Rgba{255, 255, 255, 255}));
  // Ten columns left of the pointer, so this is the untouched desktop.
  EXPECT_EQ(pixel_of(*frame, 90, 1505), (win::Rgba{0, 0, 0, 255}));
}

TEST(DxgiComposition, MonochromePointerMasksAndRemoteControlHidesIt) {
  Desk desk(win::Rotation::Identity, 8, 2);
  desk.machine->fill_monitor(desk.monitor, {200, 100, 50, 255});
  desk.machine->set_cursor_visible(true);
  desk.machine->move_cursor({2, 1});
  // Four pixels: AND/XOR = 0/0 black, 0/1 white, 1/0 unchanged, 1/1 inverted.
  win::PointerShape shape;
  // A monochrome shape stacks its two masks, so a height of 2 describes a pointer one row tall.
  // The pitch of 1 byte holds its 4 pixels at one bit each.
  shape.info = {win::kPointerShapeMonochrome, 4, 2, 1, {0, 0}};
  // The first byte is the AND mask and the second the XOR mask, leftmost pixel in the highest bit.
  // Read downwards, the pairs for the four pixels are 0/0, 0/1, 1/0 and 1/1.
  shape.bytes = {0b00110000, 0b01010000};
  auto d = open_desktop_duplication(desk.machine, desk.monitor);
  ASSERT_TRUE(d);
  desk.duplication().push_pointer_shape(shape);
  auto frame = acquire(*d);
  ASSERT_TRUE(frame);
  EXPECT_EQ(pixel_of(*frame, 2, 1), (win::Rgba{0, 0, 0, 255}));
  EXPECT_EQ(pixel_of(*frame, 3, 1), (win::Rgba{255, 255, 255, 255}));
  EXPECT_EQ(pixel_of(*frame, 4, 1), (win::Rgba{200, 100, 50, 255}));
  // Inverting takes each colour from 255: 200, 100, 50 becomes 55, 155, 205, and alpha stays
  // opaque.
  EXPECT_EQ(pixel_of(*frame, 5, 1), (win::Rgba{55, 155, 205, 255}));
  EXPECT_EQ(pixel_of(*frame, 1, 1), (win::Rgba{200, 100, 50, 255}));

  // The move gives the duplication something new to report. Without a change the second
  // acquisition would time out and return null.
  desk.machine->move_cursor({3, 1});
  auto hidden = acquire(*d, /*remote=*/true);
  ASSERT_TRUE(hidden);
  for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(pixel_of(*hidden, x, 1), (win::Rgba{200, 100, 50, 255}));
  EXPECT_EQ(d->pointer_x, 3);  // still tracked
}

TEST(DxgiComposition, MaskedColorXorsWhereAlphaIsSet) {
  Desk desk(win::Rotation::Identity, 4, 1);
  desk.machine->fill_monitor(desk.monitor, {0x0F, 0xF0, 0x33, 255});
  desk.machine->set_cursor_visible(true);
  desk.machine->move_cursor({0, 0});
  win::PointerShape shape;
  // Two pixels of 4 bytes in one row, hence the pitch of 8.
  shape.info = {win::kPointerShapeMaskedColor, 2, 1, 8, {0, 0}};
  shape.bytes = {0x00, 0x00, 0x11, 0x00, /* BGRA alpha 0: replaces */ 0xFF, 0xFF, 0xFF, 0xFF /* alpha set: XOR */};
  auto d = open_desktop_duplication(desk.machine, desk.monitor);
  ASSERT_TRUE(d);
  desk.duplication().push_pointer_shape(shape);
  auto frame = acquire(*d);
  ASSERT_TRUE(frame);
  EXPECT_EQ(pixel_of(*frame, 0, 0), (win::Rgba{0x11, 0, 0, 255}));
  // XOR with 0xFF flips each colour: 0x0F to 0xF0, 0xF0 to 0x0F, 0x33 to 0xCC. The pointer's alpha
  // selects the operation and does not reach the output, which stays at 255.
  EXPECT_EQ(pixel_of(*frame, 1, 0), (win::Rgba{0xF0, 0x0F, 0xCC, 255}));
}

TEST(DxgiPointerShape, ChecksEveryLimit) {
  struct Case {
    win::PointerShapeInfo info;
    std::size_t buffer;
    bool ok;
  };
  // The fields are type, width, height, pitch and hot spot. Apart from the row that tests a short
  // buffer, the refused rows have a buffer that covers pitch times height, so the refusal comes
  // from the named limit: 4097 pixels have their full 16388 bytes. Nine monochrome pixels need 2
  // bytes, which separates the two rows of that width.
  const Case cases[] = {
      {{2, 32, 32, 128, {}}, 4096, true},
      {{2, 0, 32, 128, {}}, 4096, false},          // no width
      {{2, 4097, 1, 16388, {}}, 16388, false},     // too wide
      {{2, 4096, 1, 16384, {}}, 16384, true},
      {{4, 1, 8193, 4, {}}, 4 * 8193, false},      // too tall
      {{1, 8, 3, 1, {}}, 3, false},                // monochrome with an odd height
      {{1, 8, 0, 1, {}}, 0, false},                // no rows
      {{1, 9, 2, 2, {}}, 4, true},
      {{1, 9, 2, 1, {}}, 4, false},                // pitch shorter than a row
      {{2, 32, 32, 128, {}}, 4095, false},         // buffer short of pitch x height
      {{3, 32, 32, 128, {}}, 4096, false},         // unknown type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.info.type << " " << c.info.width << "x" << c.info.height);
    EXPECT_EQ(static_cast<bool>(check_pointer_shape(c.info, c.buffer)), c.ok);
  }
}

TEST(DxgiDuplicator, FailuresEndTheAcquisition) {
  Desk desk;
  // An unknown monitor has no output.
  auto missing = open_desktop_duplication(desk.machine, win::Hmonitor{999});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().hr, win::kDxgiErrorNotFound);

  auto d = open_desktop_duplication(desk.machine, desk.monitor);
  ASSERT_TRUE(d);
  // Takes the picture painted by Desk, so that nothing is left to report for the next call.
  ASSERT_TRUE(acquire(*d));
  // Nothing changed: no new frame within the time-out.
  auto idle = acquire_composed_frame(*d, false);
  // A time-out is a success holding NoNewFrame, so callers must look at the variant and not just
  // test for an error.
  ASSERT_TRUE(idle);
  EXPECT_TRUE(std::holds_alternative<NoNewFrame>(*idle));

  // The fault hits one call. The same duplicator is used again below and gets as far as reading a
  // shape.
  desk.duplication().faults().fail(win::DuplicationCall::AcquireNextFrame, win::kDxgiErrorAccessLost);
  auto lost = acquire_composed_frame(*d, false);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().hr, win::kDxgiErrorAccessLost);

  // A refused shape is the acquisition's error, and the frame is still released.
  win::PointerShape wide;
  // Pitch and buffer both match 5000 pixels of 4 bytes, so the width is what gets refused.
  wide.info = {win::kPointerShapeColor, 5000, 1, 20000, {}};
  wide.bytes.assign(20000, 0);
  desk.duplication().push_pointer_shape(wide);
  auto refused = acquire_composed_frame(*d, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().hr, win::kEInvalidArg);
  // A new picture is needed for a further frame. DXGI refuses to acquire while a frame is still
  // held, so the success below shows that the failed acquisition let go of its own.
  desk.machine->fill_monitor(desk.monitor, {1, 2, 3, 255});
  EXPECT_TRUE(acquire(*d));
}

}  // namespace
}  // namespace pexolan::capture
