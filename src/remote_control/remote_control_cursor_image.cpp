/*
 * Takes the picture of a cursor by drawing it on two backgrounds and comparing the results; the
 * icon's own bitmaps serve when drawing gives nothing. capture_cursor_image collects its handles
 * in one CaptureObjects as it gets them, so an early return releases what was made so far. The
 * helpers use the DCs and sections in it unchecked, so these must exist before a helper that needs
 * them runs. Each picture passes through fit_cursor_image and encode_cursor_png, and the resulting
 * ids tell whether the cursor is animated.
 */
#include "remote_control/remote_control_cursor_image.h"

#include "platform/win/desktop/desktop.h"
#include "platform/win/desktop/gdi.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace pexolan::remote_control {

namespace {

// Everything one capture makes, released in this order when it goes: the DC, the
// screen DC, the DIB sections, the icon's bitmaps and the icon copy. Failures of the
// releases are ignored.
struct CaptureObjects {
  explicit CaptureObjects(win::Machine& m) : machine(m) {}
  // A copy would release the same handles twice.
  CaptureObjects(const CaptureObjects&) = delete;
  CaptureObjects& operator=(const CaptureObjects&) = delete;
  // The DC goes before the bitmaps because GDI won't delete a bitmap that is still selected into a
  // DC.
  ~CaptureObjects() {
    if (dc) (void)win::delete_dc(machine, *dc);
    if (screen) (void)win::release_dc(machine, *screen);
    for (auto& dib : dibs)
      if (dib) (void)win::delete_object(machine, dib->bitmap);
    if (color) (void)win::delete_object(machine, *color);
    if (mask) (void)win::delete_object(machine, *mask);
    if (copy) (void)win::destroy_icon(machine, *copy);
  }

  win::Machine& machine;
  std::optional<win::Hicon> copy;
  std::optional<win::Hbitmap> mask;
  std::optional<win::Hbitmap> color;
  std::optional<win::Hdc> screen;
  std::optional<win::Hdc> dc;
  std::optional<win::DibSection> dibs[2];
};

win::BitmapInfoHeader top_down_header(std::uint32_t width, std::uint32_t lines) {
  win::BitmapInfoHeader header;
  header.width = static_cast<std::int32_t>(width);
  // A negative height marks the rows as stored top first, so offset 0 is the upper left pixel.
  header.height = -static_cast<std::int32_t>(lines);
  return header;
}

// One drawing of the cursor on black and on white, turned into RGBA with the alpha
// the two drawings show.
std::optional<CursorImage> draw_cursor_frame(CaptureObjects& objects, std::uint64_t handle, std::uint32_t width,
                                             std::uint32_t height, win::Point hot_spot, std::uint32_t step) {
  win::Machine& machine = objects.machine;
  const std::uint8_t fills[2] = {0x00, 0xFF};
  for (int i = 0; i < 2; ++i) {
    win::DibSection& dib = *objects.dibs[i];
    std::fill(dib.bits.begin(), dib.bits.end(), fills[i]);
    // The earlier bitmap is selected back before the drawing result is looked at, so the section
    // leaves the DC even when drawing fails.
    auto previous = win::select_bitmap(machine, *objects.dc, dib.bitmap);
    if (!previous) return std::nullopt;
    auto drawn = win::draw_icon_ex(machine, *objects.dc, 0, 0, handle, static_cast<std::int32_t>(width),
                                   static_cast<std::int32_t>(height), step, win::kDiNormal);
    (void)win::select_bitmap(machine, *objects.dc, *previous);
    if (!drawn) return std::nullopt;
  }
  const std::span<const std::uint8_t> black = objects.dibs[0]->bits, white = objects.dibs[1]->bits;
  CursorPicture picture;
  picture.width = width;
  picture.height = height;
  picture.hot_x = static_cast<std::uint32_t>(std::max(hot_spot.x, 0));
  picture.hot_y = static_cast<std::uint32_t>(std::max(hot_spot.y, 0));
  picture.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t p = 0; p < static_cast<std::size_t>(width) * height; ++p) {
    const int bb = black[p * 4], gb = black[p * 4 + 1], rb = black[p * 4 + 2];
    const int bw = white[p * 4], gw = white[p * 4 + 1], rw = white[p * 4 + 2];
    std::uint8_t* o = picture.rgba.data() + p * 4;
    // Darker on white than on black in all channels means the pixel inverts what lies beneath,
    // which RGBA can't express, so it becomes a fixed dark grey. Without this case a full
    // inversion (255 on black, 0 on white) would compute alpha 255 and turn opaque white.
    if (bw < bb && gw < gb && rw < rb && rb - rw >= 129) {
      o[0] = o[1] = o[2] = 28;
      o[3] = 220;
      continue;
    }
    // The background shows through by 255 - alpha, which is the gap between the two drawings. R,
    // G, B of 100, 0, 0 on black and 227, 127, 127 on white give e = 381, so alpha is 255 - 127 =
    // 128.
    const int e = (rw + gw + bw) - (rb + gb + bb);
    const int alpha = std::min(255, 255 - e / 3);
    if (alpha <= 0) continue;  // (0, 0, 0, 0)
    if (alpha == 255) {
      o[0] = static_cast<std::uint8_t>(rb);
      o[1] = static_cast<std::uint8_t>(gb);
      o[2] = static_cast<std::uint8_t>(bb);
      o[3] = 255;
      continue;
    }
    const int channels[3] = {rb, gb, bb};
    // The drawing on black holds colour already multiplied by alpha; this divides it out again:
    // (100 * 255 + 64) / 128 = 199.
    for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(std::min(255, (channels[c] * 255 + alpha / 2) / alpha));
    o[3] = static_cast<std::uint8_t>(alpha);
  }
  auto image = encode_cursor_png(fit_cursor_image(std::move(picture)));
  if (!image) return std::nullopt;
  return std::move(*image);
}

// `lines` rows of a bitmap as 32-bit top-down pixels; none when no line was copied.
std::optional<std::vector<std::uint8_t>> read_bitmap_bits(CaptureObjects& objects, win::Hbitmap bitmap,
                                                          std::uint32_t width, std::uint32_t lines) {
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(width) * lines * 4);
  auto copied = win::get_di_bits(objects.machine, *objects.screen, bitmap, 0, lines, bits, top_down_header(width, lines));
  // A partial copy is accepted; rows that were not filled stay zero.
  if (!copied || *copied == 0) return std::nullopt;
  return bits;
}

// The picture from the icon's own bitmaps, for cursors that cannot be drawn.
std::optional<CursorImage> read_cursor_bitmaps(CaptureObjects& objects, std::uint32_t width, std::uint32_t height,
                                               win::Point hot_spot) {
  CursorPicture picture;
  picture.width = width;
  picture.height = height;
  picture.hot_x = static_cast<std::uint32_t>(std::max(hot_spot.x, 0));
  picture.hot_y = static_cast<std::uint32_t>(std::max(hot_spot.y, 0));
  if (objects.color) {
    auto color = read_bitmap_bits(objects, *objects.color, width, height);
    if (!color) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> mask;
    // A mask that can't be read is not fatal: color_cursor_to_rgba then judges transparency
    // without it.
    if (objects.mask) mask = read_bitmap_bits(objects, *objects.mask, width, height);
    std::optional<std::span<const std::uint8_t>> mask_view;
    if (mask) mask_view = std::span<const std::uint8_t>(*mask);
    picture.rgba = color_cursor_to_rgba(width, height, *color, mask_view);
  } else {
    if (!objects.mask) return std::nullopt;
    // With no colour bitmap the mask holds two stacked halves, so twice the cursor's height is
    // read.
    auto bits = read_bitmap_bits(objects, *objects.mask, width, height * 2);
    if (!bits) return std::nullopt;
    picture.rgba = mono_cursor_to_rgba(width, height, *bits);
  }
  auto image = encode_cursor_png(fit_cursor_image(std::move(picture)));
  if (!image) return std::nullopt;
  return std::move(*image);
}

}  // namespace

std::optional<std::vector<CursorImage>> capture_cursor_image(win::Machine& machine, std::uint64_t cursor_handle) {
  if (cursor_handle == 0) return std::nullopt;
  CaptureObjects objects(machine);
  // The copy is a second chance for reading the bitmaps; drawing keeps using the original handle.
  if (auto copy = win::copy_icon(machine, cursor_handle)) objects.copy = *copy;
  auto info = win::get_icon_bitmaps(machine, cursor_handle);
  if (!info && objects.copy) info = win::get_icon_bitmaps(machine, *objects.copy);
  if (!info) return std::nullopt;
  // These bitmaps have to be deleted by this capture, so they are handed over before a later step
  // can return.
  objects.mask = info->mask;
  objects.color = info->color;

  std::uint32_t width = 0, height = 0;
  auto object = win::get_bitmap_object(machine, info->color ? *info->color : info->mask);
  if (object) {
    width = static_cast<std::uint32_t>(std::max(object->width, 0));
    height = static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(object->height)));
    // A monochrome bitmap of 32 x 64 is a 32 x 32 cursor.
    if (!info->color) height /= 2;
  }
  if (!object || width < 1 || width > kMaxCursorBitmapSide || height < 1 || height > kMaxCursorBitmapSide) {
    // An unreadable or out of range size is replaced by the system cursor size, held to 16 to 128,
    // so a metric of 0 gives 16 and the sections below never have an empty side.
    width = static_cast<std::uint32_t>(std::clamp(win::get_system_metrics(machine, win::kSmCxCursor), 16, 128));
    height = static_cast<std::uint32_t>(std::clamp(win::get_system_metrics(machine, win::kSmCyCursor), 16, 128));
  }

  auto screen = win::get_dc(machine);
  if (!screen) return std::nullopt;
  objects.screen = *screen;
  auto dc = win::create_compatible_dc(machine, *screen);
  if (!dc) return std::nullopt;
  objects.dc = *dc;
  for (auto& dib : objects.dibs)
    if (auto made = win::create_dib_section(machine, *dc, top_down_header(width, height), win::kDibRgbColors))
      dib = *made;

  std::vector<CursorImage> frames;
  if (objects.dibs[0] && objects.dibs[1]) {
    if (auto first = draw_cursor_frame(objects, cursor_handle, width, height, info->hot_spot, 0)) {
      frames.push_back(std::move(*first));
      bool animated = false;
      for (std::uint32_t i = 1; i < kMaxCursorFrames; ++i) {
        auto frame = draw_cursor_frame(objects, cursor_handle, width, height, info->hot_spot, i);
        if (!frame) break;
        if (frame->image_id != frames.front().image_id) animated = true;
        // Steps 0 to 3 are compared before a cursor is taken as still, so an animation may begin
        // with three equal frames. A still cursor costs up to four drawings, and the equal frames
        // gathered meanwhile are cut away below.
        if (i >= 3 && !animated) break;
        frames.push_back(std::move(*frame));
      }
      if (!animated) frames.resize(1);
      return frames;
    }
  }
  auto single = read_cursor_bitmaps(objects, width, height, info->hot_spot);
  if (!single) return std::nullopt;
  frames.push_back(std::move(*single));
  return frames;
}

}  // namespace pexolan::remote_control
