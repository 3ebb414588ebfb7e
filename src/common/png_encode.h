// PNG files of 8-bit RGBA pictures.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <span>
#include <vector>

namespace pexolan {

// The PNG file of `rgba` (width x height x 4 bytes, rows top down), at a fixed
// compression level and filter. The error is the encoder's text.
Result<std::vector<std::uint8_t>> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba);

}  // namespace pexolan
