/*
 * Turns raw cursor pixels into the finished image record without touching the window system. Two
 * converters bring colour or monochrome rows into RGBA; fit_cursor_image then limits the size and
 * encode_cursor_png compresses and names the result, in that order, because the id covers the
 * final size and hot spot. The first steps answer bad input with empty or transparent pixels; the
 * encoder is where a size mismatch becomes an error.
 */
#include "remote_control/remote_control_cursor_image.h"

#include "common/encoding.h"
#include "common/png_encode.h"
#include "common/sha256.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace pexolan::remote_control {

namespace {

std::size_t pixels_of(std::uint32_t width, std::uint32_t height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

bool too_large(std::uint32_t width, std::uint32_t height) {
  return width > kMaxCursorBitmapSide || height > kMaxCursorBitmapSide;
}

// The mask arrives as 32-bit pixels, so its bit is read from one byte: bright means 1.
bool mono_bit(std::span<const std::uint8_t> bits, std::size_t pixel) { return bits[pixel * 4] >= 128; }

}  // namespace

std::vector<std::uint8_t> color_cursor_to_rgba(std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> color,
                                               std::optional<std::span<const std::uint8_t>> mask) {
  if (too_large(width, height)) return {};
  const std::size_t n = pixels_of(width, height);
  std::vector<std::uint8_t> out(n * 4, 0);
  // Too little data gives a fully transparent picture of the requested size.
  if (color.size() < n * 4) return out;
  bool alpha = false;
  // One nonzero fourth byte makes that byte the alpha of the whole picture. When they are all zero
  // it carries no transparency, and using it would make the cursor invisible.
  for (std::size_t i = 0; i < n && !alpha; ++i) alpha = color[i * 4 + 3] != 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* c = color.data() + i * 4;
    std::uint8_t* o = out.data() + i * 4;
    o[0] = c[2];
    o[1] = c[1];
    o[2] = c[0];
    const bool black = c[0] == 0 && c[1] == 0 && c[2] == 0;
    if (alpha) {
      o[3] = c[3];
    } else if (mask && (i + 1) * 4 <= mask->size()) {
      const std::uint8_t* m = mask->data() + i * 4;
      // A black mask pixel means the cursor covers the screen there.
      o[3] = (m[0] == 0 && m[1] == 0 && m[2] == 0) ? 255 : 0;
    } else {
      // With no mask pixel to go by, pure black is taken as background.
      o[3] = black ? 0 : 255;
    }
  }
  return out;
}

std::vector<std::uint8_t> mono_cursor_to_rgba(std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> bits) {
  if (too_large(width, height)) return {};
  const std::size_t n = pixels_of(width, height);
  std::vector<std::uint8_t> out(n * 4, 0);
  // Two halves of n pixels at 4 bytes each are needed.
  if (bits.size() < 8 * n) return out;
  std::vector<bool> inverting(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const bool and_bit = mono_bit(bits, i);
    const bool xor_bit = mono_bit(bits, n + i);
    std::uint8_t* o = out.data() + i * 4;
    // AND 0 paints black or white by the XOR bit. AND 1 with XOR 0 keeps the screen and stays (0,
    // 0, 0, 0); both at 1 invert the screen, shown here as a fixed dark colour.
    if (!and_bit) {
      const std::uint8_t v = xor_bit ? 255 : 0;
      o[0] = o[1] = o[2] = v;
      o[3] = 255;
    } else if (xor_bit) {
      o[0] = 17;
      o[1] = 24;
      o[2] = 39;
      o[3] = 255;
      inverting[i] = true;
    }
  }
  // A second pass, since right and lower neighbours must be known already. It tests inverting
  // rather than the output, so the outline stays one pixel wide.
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      std::uint8_t* o = out.data() + i * 4;
      if (o[3] != 0 || o[0] != 0 || o[1] != 0 || o[2] != 0) continue;
      const bool next_to_inverting = (x > 0 && inverting[i - 1]) || (x + 1 < width && inverting[i + 1]) ||
                                     (y > 0 && inverting[i - width]) || (y + 1 < height && inverting[i + width]);
      if (next_to_inverting) {
        o[0] = o[1] = o[2] = 255;
        o[3] = 215;
      }
    }
  return out;
}

CursorPicture fit_cursor_image(CursorPicture picture) {
  const std::uint32_t w = picture.width, h = picture.height;
  if (w <= kMaxCursorImageSide && h <= kMaxCursorImageSide) {
    picture.hot_x = w == 0 ? 0 : std::min(picture.hot_x, w - 1);
    picture.hot_y = h == 0 ? 0 : std::min(picture.hot_y, h - 1);
    return picture;
  }
  if (w == 0 || h == 0 || picture.rgba.size() != pixels_of(w, h) * 4) {
    picture.rgba.clear();  // nothing to resample; the encoder refuses it
    return picture;
  }
  const double scale = std::min(static_cast<double>(kMaxCursorImageSide) / std::max(w, h), 1.0);
  // The lower bound keeps thin pictures alive: 512 x 1 scales by 0.25 and still gets one row.
  auto rounded = [](double v) {
    return static_cast<std::uint32_t>(std::clamp<double>(std::round(v), 1.0, kMaxCursorImageSide));
  };
  const std::uint32_t nw = rounded(w * scale), nh = rounded(h * scale);
  CursorPicture out;
  out.width = nw;
  out.height = nh;
  out.rgba.resize(pixels_of(nw, nh) * 4);
  for (std::uint32_t row = 0; row < nh; ++row) {
    const std::uint32_t sy = std::min<std::uint64_t>(h - 1, static_cast<std::uint64_t>(h) * row / nh);
    for (std::uint32_t col = 0; col < nw; ++col) {
      const std::uint32_t sx = std::min<std::uint64_t>(w - 1, static_cast<std::uint64_t>(w) * col / nw);
      std::memcpy(out.rgba.data() + (static_cast<std::size_t>(row) * nw + col) * 4,
                  picture.rgba.data() + (static_cast<std::size_t>(sy) * w + sx) * 4, 4);
    }
  }
  // Rounding can land one past the end: for a width of 256 halved to 128, hot spot 255 gives
  // 127.5, rounds to 128 and is cut to 127.
  out.hot_x = std::min<std::uint32_t>(nw - 1, static_cast<std::uint32_t>(std::round(picture.hot_x * scale)));
  out.hot_y = std::min<std::uint32_t>(nh - 1, static_cast<std::uint32_t>(std::round(picture.hot_y * scale)));
  return out;
}

Result<std::vector<std::uint8_t>> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0 || rgba.size() != pixels_of(width, height) * 4)
    return fail("Invalid cursor RGBA dimensions");
  // The qualified name matters: without it the call would find this very function and recurse
  // without end.
  return pexolan::encode_rgba_png(width, height, rgba);
}

Result<CursorImage> encode_cursor_png(const CursorPicture& picture) {
  auto png = encode_rgba_png(picture.width, picture.height, picture.rgba);
  if (!png) return png.error();
  // The hot spot is hashed too, so equal pixels with different hot spots get different ids. The
  // colons keep number pairs such as 1, 12 and 11, 2 apart.
  std::string hashed = std::to_string(picture.width) + ":" + std::to_string(picture.height) + ":" +
                       std::to_string(picture.hot_x) + ":" + std::to_string(picture.hot_y) + ":";
  hashed.append(reinterpret_cast<const char*>(png->data()), png->size());
  const auto digest = sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(hashed.data()),
                                                           hashed.size()));
  CursorImage image;
  image.image_id = hex_lower(std::span<const std::uint8_t>(digest.data(), 8));
  image.width = picture.width;
  image.height = picture.height;
  image.hot_x = picture.hot_x;
  image.hot_y = picture.hot_y;
  image.png_base64 = base64_encode(std::span<const std::uint8_t>(*png));
  return image;
}

}  // namespace pexolan::remote_control
