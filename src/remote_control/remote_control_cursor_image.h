// The picture of a cursor handle: drawn on black and on white to recover its
// transparency (or read from its own bitmaps when it cannot be drawn), fitted into
// 128 x 128, encoded as PNG and named by a hash of the picture, so equal pictures
// always get the same id.
#pragma once

#include "common/result.h"
#include "remote_control/remote_control_cursor.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pexolan::win {
class Machine;
}

namespace pexolan::remote_control {

inline constexpr std::uint32_t kMaxCursorImageSide = 128;
inline constexpr std::size_t kMaxCursorFrames = 48;
// Largest side of a cursor bitmap taken at its word.
inline constexpr std::uint32_t kMaxCursorBitmapSide = 512;

// An RGBA picture with its hot spot.
struct CursorPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
  std::vector<std::uint8_t> rgba;
};

// 1 to 48 frames, or none. Every GDI object it makes is released before it returns.
std::optional<std::vector<CursorImage>> capture_cursor_image(win::Machine& machine, std::uint64_t cursor_handle);

// Colour bitmap rows (B, G, R, fourth byte) with an optional mask of the same layout
// to RGBA. Sizes over kMaxCursorBitmapSide give an empty picture.
std::vector<std::uint8_t> color_cursor_to_rgba(std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> color,
                                               std::optional<std::span<const std::uint8_t>> mask);
// A monochrome mask of 2 x height rows (AND above XOR) to RGBA; inverting pixels get
// a light outline. Sizes over kMaxCursorBitmapSide give an empty picture.
std::vector<std::uint8_t> mono_cursor_to_rgba(std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> bits);
// Scales a picture larger than 128 x 128 down (nearest neighbour) and keeps the hot
// spot inside it.
CursorPicture fit_cursor_image(CursorPicture picture);
// The PNG, its id and its base64 text.
Result<CursorImage> encode_cursor_png(const CursorPicture& picture);
// The PNG file alone (RGBA, 8 bits a channel, fixed compression level and filter).
Result<std::vector<std::uint8_t>> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba);

}  // namespace pexolan::remote_control
