// Cursor bitmap rows to RGBA, fitting and PNG encoding with any sizes and buffer
// lengths: never crash, and whatever encodes is at most 128 x 128 with its hot spot
// inside the picture.
#include "fuzz_check.h"
#include "remote_control/remote_control_cursor_image.h"

#include <cstdint>
#include <optional>
#include <span>

namespace {

using pexolan::fuzzing::check;
using namespace pexolan::remote_control;

std::uint32_t read_u16(std::span<const std::uint8_t>& in) {
  if (in.size() < 2) return 0;
  const std::uint32_t v = in[0] | (static_cast<std::uint32_t>(in[1]) << 8);
  in = in.subspan(2);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (in.empty()) return 0;
  const std::uint8_t mode = in[0];
  in = in.subspan(1);
  // Sizes up to 1023, so both the refused (over 512) and the scaled ones are reached.
  const std::uint32_t width = read_u16(in) % 1024, height = read_u16(in) % 1024;
  CursorPicture picture;
  picture.width = width;
  picture.height = height;
  picture.hot_x = read_u16(in);
  picture.hot_y = read_u16(in);
  switch (mode % 4) {
    case 0: picture.rgba = color_cursor_to_rgba(width, height, in, std::nullopt); break;
    case 1: {
      const std::span<const std::uint8_t> mask = in.subspan(in.size() / 2);
      picture.rgba = color_cursor_to_rgba(width, height, in.first(in.size() / 2), mask);
      break;
    }
    case 2: picture.rgba = mono_cursor_to_rgba(width, height, in); break;
    default: picture.rgba.assign(in.begin(), in.end()); break;
  }
  const CursorPicture fitted = fit_cursor_image(std::move(picture));
  auto image = encode_cursor_png(fitted);
  if (!image) return 0;
  check(image->width >= 1 && image->width <= kMaxCursorImageSide);
  check(image->height >= 1 && image->height <= kMaxCursorImageSide);
  check(image->hot_x < image->width && image->hot_y < image->height);
  check(image->image_id.size() == 16 && !image->png_base64.empty());
  return 0;
}
