/*
 * Builds and edits RGBA pixel buffers in memory. A filled image gets its storage sized first and
 * is then painted through fill, which clips its area and writes through set_pixel. Single-pixel
 * access checks its bounds; blit clips once and then copies whole rows, so its offsets rely on
 * that clipping.
 */
#include "platform/win/machine/win_types.h"

#include <cstring>

namespace pexolan::win {

Image Image::filled(std::int32_t width, std::int32_t height, Rgba color) {
  Image image;
  // Negative sizes become 0, since the size_t casts below would turn them into huge allocations.
  image.width = std::max(width, 0);
  image.height = std::max(height, 0);
  image.rgba.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
  image.fill(Rect{0, 0, image.width, image.height}, color);
  return image;
}

Rgba Image::pixel(std::int32_t x, std::int32_t y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return Rgba{0, 0, 0, 0};
  // With width 10, pixel (3, 2) starts at byte (2 * 10 + 3) * 4 = 92.
  const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  return Rgba{p[0], p[1], p[2], p[3]};
}

void Image::set_pixel(std::int32_t x, std::int32_t y, Rgba color) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  p[0] = color.r;
  p[1] = color.g;
  p[2] = color.b;
  p[3] = color.a;
}

void Image::fill(const Rect& area, Rgba color) {
  const Rect clipped = area.intersect(Rect{0, 0, width, height});
  for (std::int32_t y = clipped.top; y < clipped.bottom; ++y) {
    for (std::int32_t x = clipped.left; x < clipped.right; ++x) set_pixel(x, y, color);
  }
}

void Image::blit(const Image& source, std::int32_t x, std::int32_t y) {
  // With x = -2, target.left is 0 and copying starts at source column 0 - (-2) = 2.
  const Rect target = Rect::from_size(x, y, source.width, source.height).intersect(Rect{0, 0, width, height});
  if (target.empty()) return;
  const auto row_bytes = static_cast<std::size_t>(target.width()) * 4;
  for (std::int32_t row = target.top; row < target.bottom; ++row) {
    const std::uint8_t* from =
        &source.rgba[(static_cast<std::size_t>(row - y) * source.width + (target.left - x)) * 4];
    std::uint8_t* to = &rgba[(static_cast<std::size_t>(row) * width + target.left) * 4];
    std::memcpy(to, from, row_bytes);
  }
}

}  // namespace pexolan::win
