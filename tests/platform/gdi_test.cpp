/*
 * Checks drawing, bitmaps, cursors and file icons of a simulated machine's GDI. Icons are built
 * from frames of one repeated pixel value, so reading a single pixel after drawing tells how the
 * picture, its mask and the background were combined. Most tests also compare live_gdi_objects
 * before and after, because handles given to the caller have to be released by the caller. The
 * fixture owns a new Machine for each test, so counts and injected faults do not carry over.
 */
#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/desktop.h"
#include "platform/win/desktop/gdi.h"
#include "platform/win/desktop/shell_file_info.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace pexolan::win {
namespace {

using Bgr = std::array<std::uint8_t, 3>;

// Repeats one BGRA pixel w * h times, giving w * h * 4 colour bytes, while the AND mask takes one
// byte per pixel. The XOR mask stays empty, since the colour data plays its part.
IconFrame color_frame(std::int32_t w, std::int32_t h, std::array<std::uint8_t, 4> bgra, std::uint8_t and_bit = 0) {
  IconFrame f;
  f.width = w;
  f.height = h;
  for (std::int32_t i = 0; i < w * h; ++i) f.color_bgra.insert(f.color_bgra.end(), bgra.begin(), bgra.end());
  f.and_mask.assign(static_cast<std::size_t>(w * h), and_bit);
  return f;
}

// Leaves the colour data empty, which makes the frame monochrome: its look comes from the AND and
// XOR masks alone.
IconFrame mono_frame(std::int32_t w, std::int32_t h, std::uint8_t and_bit, std::uint8_t xor_bit) {
  IconFrame f;
  f.width = w;
  f.height = h;
  f.and_mask.assign(static_cast<std::size_t>(w * h), and_bit);
  f.xor_mask.assign(static_cast<std::size_t>(w * h), xor_bit);
  return f;
}

class GdiTest : public ::testing::Test {
 protected:
  // One frame makes a still picture; several make an animated cursor whose steps are the frames in
  // order.
  Hicon make(std::vector<IconFrame> frames, Point hot = {}) {
    IconDesign design;
    design.frames = std::move(frames);
    design.hot_spot = hot;
    auto icon = create_icon(machine, design);
    EXPECT_TRUE(icon.has_value());
    return icon.value();
  }

  // Draws the icon at (0, 0) into a top-down 4 x 4 DIB filled with `background`
  // and gives pixel (0, 0), releasing everything it made.
  WinResult<Bgr> draw_on(Hicon icon, std::uint8_t background, std::uint32_t step = 0) {
    auto screen = get_dc(machine);
    auto dc = create_compatible_dc(machine, *screen);
    BitmapInfoHeader header;
    header.width = 4;
    // A negative height makes the rows run from the top, so the first bytes of the buffer belong
    // to pixel (0, 0).
    header.height = -4;
    auto dib = create_dib_section(machine, *dc, header, kDibRgbColors);
    std::fill(dib->bits.begin(), dib->bits.end(), background);
    // The bitmap that was selected before is kept, because dib->bitmap can be deleted only after
    // something else has been selected in its place.
    auto old = select_bitmap(machine, *dc, dib->bitmap);
    // A failure is not returned here but after the clean-up, so that even a failed draw leaves no
    // objects behind. The pixel is likewise copied out before the bitmap is deleted.
    auto drawn = draw_icon_ex(machine, *dc, 0, 0, icon, 4, 4, step, kDiNormal);
    const Bgr pixel{dib->bits[0], dib->bits[1], dib->bits[2]};
    EXPECT_TRUE(select_bitmap(machine, *dc, *old).has_value());
    EXPECT_TRUE(delete_object(machine, dib->bitmap).has_value());
    EXPECT_TRUE(delete_dc(machine, *dc).has_value());
    EXPECT_TRUE(release_dc(machine, *screen).has_value());
    if (!drawn) return drawn.error();
    return pixel;
  }

  Machine machine;
};

// Two backgrounds are needed because one cannot tell the modes apart: opaque black and a
// transparent pixel look the same on black, and only white shows the difference.
struct DrawCase {
  const char* name;
  IconFrame frame;
  Bgr on_black;
  Bgr on_white;
};

TEST_F(GdiTest, DrawIconExCombinesPictureAndBackground) {
  // With alpha, each channel is colour * a/255 plus background * (255 - a)/255: 200 at alpha 128
  // gives 100 on black and 100 + 127 = 227 on white. When every alpha is 0 the masks decide, as
  // (background AND mask) XOR colour. With mask 1 on white, 200 becomes 255 XOR 200 = 55; with
  // mask 0 the background is cleared and the colour appears unchanged. Monochrome frames follow
  // the same rule with their XOR bit, so bits 1 and 1 invert the background.
  const DrawCase cases[] = {
      {"opaque colour", color_frame(4, 4, {10, 20, 30, 255}), Bgr{10, 20, 30}, Bgr{10, 20, 30}},
      {"half alpha", color_frame(4, 4, {200, 100, 0, 128}), Bgr{100, 50, 0}, Bgr{227, 177, 127}},
      // Alpha 0 everywhere: a colour picture without alpha, drawn through its mask.
      {"transparent alpha", color_frame(4, 4, {200, 100, 0, 0}, 1), Bgr{200, 100, 0}, Bgr{55, 155, 255}},
      {"colour without alpha, mask 0", color_frame(4, 4, {10, 20, 30, 0}), Bgr{10, 20, 30}, Bgr{10, 20, 30}},
      {"colour without alpha inverting", color_frame(4, 4, {255, 255, 255, 0}, 1), Bgr{255, 255, 255}, Bgr{0, 0, 0}},
      {"colour without alpha, mask 1 black", color_frame(4, 4, {0, 0, 0, 0}, 1), Bgr{0, 0, 0}, Bgr{255, 255, 255}},
      {"mono black", mono_frame(4, 4, 0, 0), Bgr{0, 0, 0}, Bgr{0, 0, 0}},
      {"mono white", mono_frame(4, 4, 0, 1), Bgr{255, 255, 255}, Bgr{255, 255, 255}},
      {"mono transparent", mono_frame(4, 4, 1, 0), Bgr{0, 0, 0}, Bgr{255, 255, 255}},
      {"mono inverting", mono_frame(4, 4, 1, 1), Bgr{255, 255, 255}, Bgr{0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Hicon icon = make({c.frame});
    EXPECT_EQ(draw_on(icon, 0x00).value(), c.on_black);
    EXPECT_EQ(draw_on(icon, 0xFF).value(), c.on_white);
    EXPECT_TRUE(destroy_icon(machine, icon).has_value());
  }
  // Each pass destroyed its icon and draw_on released its own objects, so anything left here would
  // be a leak from one of them.
  EXPECT_EQ(live_gdi_objects(machine), 0u);
}

TEST_F(GdiTest, AnimatedCursorDrawsItsStepsAndFailsPastTheLast) {
  const Hicon animated = make({color_frame(4, 4, {1, 1, 1, 255}), color_frame(4, 4, {2, 2, 2, 255})});
  EXPECT_EQ(draw_on(animated, 0, 0).value(), (Bgr{1, 1, 1}));
  EXPECT_EQ(draw_on(animated, 0, 1).value(), (Bgr{2, 2, 2}));
  // Two frames allow steps 0 and 1. Step 2 is an error and does not wrap round to the first frame.
  EXPECT_FALSE(draw_on(animated, 0, 2).has_value());
  const Hicon still = make({color_frame(4, 4, {7, 7, 7, 255})});
  // A picture with a single frame ignores the step, so even 40 draws it.
  EXPECT_EQ(draw_on(still, 0, 40).value(), (Bgr{7, 7, 7}));
}

TEST_F(GdiTest, IconInfoGivesBitmapsTheCallerReleases) {
  const Hicon mono = make({mono_frame(8, 6, 1, 0)}, Point{3, 2});
  const Hicon color = make({color_frame(5, 7, {1, 2, 3, 0})});
  // Counted after both icons exist, so the difference seen later comes from the bitmaps alone.
  const std::size_t before = live_gdi_objects(machine);

  auto mono_info = get_icon_bitmaps(machine, mono);
  ASSERT_TRUE(mono_info.has_value());
  EXPECT_EQ(mono_info->hot_spot, (Point{3, 2}));
  EXPECT_FALSE(mono_info->color.has_value());
  auto mask = get_bitmap_object(machine, mono_info->mask);
  EXPECT_EQ(mask->height, 12);  // AND half above XOR half
  EXPECT_EQ(mask->bits_per_pixel, 1);

  auto color_info = get_icon_bitmaps(machine, color);
  ASSERT_TRUE(color_info->color.has_value());
  auto color_object = get_bitmap_object(machine, *color_info->color);
  EXPECT_EQ(color_object->width, 5);
  EXPECT_EQ(color_object->height, 7);
  EXPECT_EQ(color_object->bits_per_pixel, 32);
  // The monochrome icon gave one bitmap and the colour icon two, a mask and a picture, hence three
  // more objects.
  EXPECT_EQ(live_gdi_objects(machine), before + 3);

  auto screen = get_dc(machine);
  BitmapInfoHeader header;
  header.width = 8;
  header.height = -12;
  // Room for 8 x 12 pixels of four bytes each, 384 bytes. The lower half starts at row 6, which is
  // byte 8 * 6 * 4 = 192.
  std::vector<std::uint8_t> bits(8 * 12 * 4);
  EXPECT_EQ(get_di_bits(machine, *screen, mono_info->mask, 0, 12, bits, header).value(), 12u);
  EXPECT_EQ(bits[0], 255);                // AND bit set in the upper half
  EXPECT_EQ(bits[8 * 6 * 4], 0);          // XOR bit clear in the lower half
  EXPECT_EQ(bits[3], 0);                  // monochrome pixels have no fourth byte
  // Four bytes hold one pixel while twelve rows are asked for, so the call has to refuse instead
  // of writing past the end.
  std::vector<std::uint8_t> small(4);
  EXPECT_FALSE(get_di_bits(machine, *screen, mono_info->mask, 0, 12, small, header).has_value());

  for (Hbitmap b : {mono_info->mask, color_info->mask, *color_info->color})
    EXPECT_TRUE(delete_object(machine, b).has_value());
  EXPECT_TRUE(release_dc(machine, *screen).has_value());
  EXPECT_EQ(live_gdi_objects(machine), before);
}

TEST_F(GdiTest, SelectedBitmapCannotBeDeletedOrRead) {
  auto dc = create_compatible_dc(machine, kNoDc);
  BitmapInfoHeader header;
  header.width = 2;
  header.height = 2;
  auto dib = create_dib_section(machine, *dc, header, kDibRgbColors);
  // Returns the bitmap the new DC started with. It must be kept, as selecting it again is what
  // frees the DIB further down.
  auto stock = select_bitmap(machine, *dc, dib->bitmap);
  ASSERT_TRUE(stock.has_value());
  EXPECT_FALSE(delete_object(machine, dib->bitmap).has_value());
  // Sixteen bytes are exactly 2 x 2 pixels of four bytes, so the read below is refused because of
  // the selection and not for lack of room.
  std::vector<std::uint8_t> bits(16);
  EXPECT_FALSE(get_di_bits(machine, *dc, dib->bitmap, 0, 2, bits, header).has_value());
  auto other = create_compatible_dc(machine, kNoDc);
  // A bitmap can be selected into one DC at a time, so the second DC is turned down while the
  // first still has it.
  EXPECT_FALSE(select_bitmap(machine, *other, dib->bitmap).has_value());
  EXPECT_TRUE(select_bitmap(machine, *dc, *stock).has_value());
  // The same deletion that failed above succeeds now that the stock bitmap is back in the DC.
  EXPECT_TRUE(delete_object(machine, dib->bitmap).has_value());
  EXPECT_TRUE(delete_dc(machine, *dc).has_value());
  EXPECT_TRUE(delete_dc(machine, *other).has_value());
  EXPECT_EQ(live_gdi_objects(machine), 0u);
}

TEST_F(GdiTest, CopiesOfSharedCursorsAreCountedAndSharedOnesSurviveDestroy) {
  auto ibeam = load_cursor(machine, kIdcIBeam);
  ASSERT_TRUE(ibeam.has_value());
  EXPECT_EQ(*ibeam, system_cursor_handle(CursorShape::IBeam));
  EXPECT_EQ(load_cursor(machine, 1).error().code(), kErrorResourceNameNotFound);
  auto copy = copy_icon(machine, *ibeam);
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(*copy, *ibeam);
  // Only the copy is counted; the shared cursor belongs to the system and does not show up as a
  // live object.
  EXPECT_EQ(live_gdi_objects(machine), 1u);
  // Destroying a shared cursor reports success but has no effect, so callers need not know which
  // kind of handle they hold.
  EXPECT_TRUE(destroy_icon(machine, *ibeam).has_value());
  EXPECT_TRUE(draw_on(*ibeam, 0).has_value());  // still there after DestroyIcon
  EXPECT_TRUE(destroy_icon(machine, *copy).has_value());
  EXPECT_EQ(live_gdi_objects(machine), 0u);
  EXPECT_FALSE(copy_icon(machine, 0x4242).has_value());
}

TEST_F(GdiTest, CustomCursorIsTheCurrentCursorUntilAShapeIsSet) {
  const Hicon custom = make({color_frame(4, 4, {9, 9, 9, 255})});
  machine.set_cursor_handle(custom);
  EXPECT_EQ(get_cursor_info(machine)->cursor_handle, custom);
  machine.set_cursor_shape(CursorShape::SizeNesw);
  // Setting a shape replaces the custom handle, and the current cursor becomes the same shared
  // handle that load_cursor gives for that shape.
  EXPECT_EQ(get_cursor_info(machine)->cursor_handle, *load_cursor(machine, kIdcSizeNesw));
}

TEST_F(GdiTest, InjectedFailuresChangeNothing) {
  const Hicon icon = make({color_frame(4, 4, {9, 9, 9, 255})});
  const std::size_t before = live_gdi_objects(machine);
  // Each armed fault is used up by one call. That matters further down, where draw_on needs get_dc
  // and create_compatible_dc to work again before it reaches the failing draw.
  for (Call call : {Call::CopyIcon, Call::GetDC, Call::CreateCompatibleDC, Call::GetIconInfo}) {
    machine.faults().fail(call, kErrorNotEnoughMemory);
  }
  EXPECT_EQ(copy_icon(machine, icon).error().code(), kErrorNotEnoughMemory);
  EXPECT_FALSE(get_dc(machine).has_value());
  EXPECT_FALSE(create_compatible_dc(machine, kNoDc).has_value());
  EXPECT_FALSE(get_icon_bitmaps(machine, icon).has_value());
  EXPECT_EQ(live_gdi_objects(machine), before);
  machine.faults().fail(Call::DrawIconEx, kErrorGenFailure);
  EXPECT_EQ(draw_on(icon, 0).error().code(), kErrorGenFailure);
  // Holds although the draw failed half-way, because draw_on releases its DCs and bitmap before it
  // passes the error on.
  EXPECT_EQ(live_gdi_objects(machine), before);
}

TEST_F(GdiTest, InvalidDesignsAreRefused) {
  IconDesign none;
  EXPECT_EQ(create_icon(machine, none).error().code(), kErrorInvalidParameter);
  IconFrame short_color = color_frame(4, 4, {1, 1, 1, 1});
  // A 4 x 4 frame needs 64 colour bytes; taking one away leaves 63, which no longer matches the
  // size.
  short_color.color_bgra.pop_back();
  IconDesign bad;
  bad.frames = {short_color};
  EXPECT_EQ(create_icon(machine, bad).error().code(), kErrorInvalidParameter);
  EXPECT_EQ(live_gdi_objects(machine), 0u);
}

TEST_F(GdiTest, ShellFileInfoGivesANewIconOnlyForARegisteredPathWhenAnIconIsAskedFor) {
  IconDesign design;
  design.frames.push_back(color_frame(2, 2, {10, 20, 30, 255}));
  design.is_icon = true;
  ASSERT_TRUE(machine.set_file_icon("/opt/app/app.exe", design));
  struct Case {
    const char* path;
    std::uint32_t flags;
    bool icon;
  };
  // The small-icon flag only picks a size, so without kShgfiIcon no icon is made. APP.exe differs
  // from the registered path in case alone, which is enough for it not to match.
  const Case cases[] = {
      {"/opt/app/app.exe", kShgfiIcon | kShgfiSmallIcon, true},
      {"/opt/app/app.exe", kShgfiSmallIcon, false},
      {"/opt/app/APP.exe", kShgfiIcon | kShgfiSmallIcon, false},
      {"/opt/app/other.exe", kShgfiIcon | kShgfiSmallIcon, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.flags));
    auto info = sh_get_file_info(machine, c.path, 0, c.flags);
    // An unknown path is not a failure: the call succeeds and just leaves the icon empty.
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->icon.has_value(), c.icon);
    if (!c.icon) {
      EXPECT_EQ(live_gdi_objects(machine), 0u);
      continue;
    }
    // Each call hands out its own icon, which stays until the caller destroys it.
    EXPECT_EQ(live_gdi_objects(machine), 1u);
    auto bitmaps = get_icon_bitmaps(machine, *info->icon);
    ASSERT_TRUE(bitmaps.has_value() && bitmaps->color.has_value());
    EXPECT_EQ(get_bitmap_object(machine, *bitmaps->color)->width, 2);
    // Both bitmaps from get_icon_bitmaps are objects of their own, so they are deleted separately
    // from the icon for the count to return to zero.
    EXPECT_TRUE(delete_object(machine, *bitmaps->color).has_value());
    EXPECT_TRUE(delete_object(machine, bitmaps->mask).has_value());
    EXPECT_TRUE(destroy_icon(machine, *info->icon).has_value());
    EXPECT_EQ(live_gdi_objects(machine), 0u);
  }
  machine.faults().fail(Call::SHGetFileInfo, kErrorAccessDenied);
  // The path is registered and an icon is asked for, so the error can only come from the injected
  // fault.
  EXPECT_EQ(sh_get_file_info(machine, "/opt/app/app.exe", 0, kShgfiIcon).error().code(), kErrorAccessDenied);
  EXPECT_EQ(live_gdi_objects(machine), 0u);
}

}  // namespace
}  // namespace pexolan::win
