// Value types shared by the desktop calls: handles, points, rectangles and RGBA
// images. Handles are distinct types so a window handle cannot be passed where a
// monitor or desktop handle is expected; their numeric value is what the system
// would show (a window id written in decimal).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pexolan::win {

enum class Hwnd : std::uint64_t {};
enum class Hmonitor : std::uint64_t {};
enum class Hdesk : std::uint64_t {};
enum class Hhook : std::uint64_t {};

inline constexpr Hwnd kNoWindow{0};

constexpr std::uint64_t handle_value(Hwnd h) { return static_cast<std::uint64_t>(h); }
constexpr std::uint64_t handle_value(Hmonitor h) { return static_cast<std::uint64_t>(h); }
constexpr std::uint64_t handle_value(Hdesk h) { return static_cast<std::uint64_t>(h); }
constexpr std::uint64_t handle_value(Hhook h) { return static_cast<std::uint64_t>(h); }

struct Point {
  std::int32_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// Edges as the system keeps them: right and bottom are one past the last pixel.
struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;

  static constexpr Rect from_size(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
    return Rect{x, y, x + width, y + height};
  }
  constexpr std::int32_t width() const { return right - left; }
  constexpr std::int32_t height() const { return bottom - top; }
  constexpr bool empty() const { return right <= left || bottom <= top; }
  constexpr bool contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  constexpr Rect intersect(const Rect& o) const {
    Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
    return r.empty() ? Rect{} : r;
  }
  constexpr Rect unite(const Rect& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return Rect{std::min(left, o.left), std::min(top, o.top), std::max(right, o.right), std::max(bottom, o.bottom)};
  }
  bool operator==(const Rect&) const = default;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// An RGBA picture, 4 bytes a pixel, rows packed top to bottom.
struct Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgba;

  static Image filled(std::int32_t width, std::int32_t height, Rgba color);
  Rgba pixel(std::int32_t x, std::int32_t y) const;
  void set_pixel(std::int32_t x, std::int32_t y, Rgba color);
  // Fills the part of `area` (image coordinates) that lies inside the image.
  void fill(const Rect& area, Rgba color);
  // Copies `source` with its top-left corner at (x, y), clipped to both images.
  void blit(const Image& source, std::int32_t x, std::int32_t y);
  bool operator==(const Image&) const = default;
};

}  // namespace pexolan::win
