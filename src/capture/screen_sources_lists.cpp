/*
 * Builds the JSON descriptions of monitors and windows that can be captured, and encodes the small
 * JPEG previews of the picker list. Both monitor lists read geometry through one helper and take
 * ids from the enumeration index, so an id means the same in either. The window list takes two
 * passes: the first filters and measures, the second adds pids and pictures, so the picture limit
 * counts only windows that passed the filter. Failed queries turn into defaults, nulls, skipped
 * windows or empty arrays instead of errors.
 */
#include "capture/screen_sources_lists.h"

#include "capture/screen_sources_resize.h"
#include "common/ascii.h"
#include "common/encoding.h"
#include "platform/win/desktop/screen_grab.h"
#include "platform/win/desktop/window.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace pexolan::capture {

namespace {

// Compared case-sensitively as substrings of both the app name and the title, so one match
// anywhere in either text drops the window.
constexpr std::string_view kSkippedTexts[] = {"Settings",    "Program Manager", "Windows Input Experience",
                                              "Taskbar",     "NVIDIA GeForce Overlay", "MSCTFIME UI",
                                              "Default IME", "kimbrask"};

// These defaults stay in place when the rectangle query fails, so a monitor is still listed, as
// 1920 x 1080 at the origin.
struct MonitorGeometry {
  std::uint32_t width = 1920, height = 1080;
  std::int32_t left = 0, top = 0;
  bool primary = false;
};

MonitorGeometry geometry_of(win::Machine& machine, win::Hmonitor monitor, std::size_t index) {
  MonitorGeometry g;
  if (auto rect = win::grab::monitor_rect(machine, monitor)) {
    g.width = static_cast<std::uint32_t>(rect->width());
    g.height = static_cast<std::uint32_t>(rect->height());
    g.left = rect->left;
    g.top = rect->top;
  }
  auto primary = win::grab::monitor_is_primary(machine, monitor);
  // Without an answer from the query, the first enumerated monitor counts as primary.
  g.primary = primary ? *primary : index == 0;
  return g;
}

// Lets a unique_ptr destroy the compressor handle on every return path of make_thumbnail.
struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

// A failed grab and a failed encode both become JSON null, so the "thumbnail" key stays present
// either way.
OrderedJson thumbnail_json(const win::WinResult<win::Image>& image) {
  if (!image) return OrderedJson();
  auto thumbnail = make_thumbnail(*image);
  return thumbnail ? OrderedJson(*thumbnail) : OrderedJson();
}

}  // namespace

std::optional<std::string> make_thumbnail(const win::Image& image) {
  // Protects the divisions and the casts to unsigned below.
  if (image.width <= 0 || image.height <= 0) return std::nullopt;
  // The smaller ratio keeps the aspect ratio. It is not capped at 1, so small pictures grow: 1920
  // x 1200 gives 0.15 and 288 x 180, while 160 x 90 gives 2 and 320 x 180.
  const double factor = std::min(static_cast<double>(kThumbnailWidth) / image.width,
                                 static_cast<double>(kThumbnailHeight) / image.height);
  const std::uint32_t w = round_dimension(image.width * factor);
  const std::uint32_t h = round_dimension(image.height * factor);
  std::vector<std::uint8_t> scaled;
  if (!resize_rgba(image.rgba.data(), static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height),
                   static_cast<std::size_t>(image.width) * 4, scaled, w, h, ResizeFilter::Bilinear))
    return std::nullopt;
  std::unique_ptr<void, TjDeleter> handle(tjInitCompress());
  if (!handle) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle.get(), scaled.data(), static_cast<int>(w), static_cast<int>(w * 4),
                             static_cast<int>(h), TJPF_RGBA, &out, &size, TJSAMP_444, kThumbnailQuality, 0);
  // tjCompress2 allocates the output itself because `out` starts as null, and that buffer must go
  // back through tjFree. Taking ownership before the result check also frees it when compression
  // fails.
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, &tjFree);
  if (rc != 0 || out == nullptr) return std::nullopt;
  return "data:image/jpeg;base64," + base64_encode(std::span<const std::uint8_t>(out, size));
}

OrderedJson collect_monitor_infos(win::Machine& machine) {
  OrderedJson list = OrderedJson::array();
  auto monitors = win::grab::monitors(machine);
  if (!monitors) return list;
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    const win::Hmonitor monitor = (*monitors)[i];
    const MonitorGeometry g = geometry_of(machine, monitor, i);
    auto friendly = win::grab::monitor_name(machine, monitor);
    OrderedJson entry;
    entry["index"] = i;
    entry["id"] = fmt::format("screen:{}", i);
    // A blank name counts as missing. The replacement counts from one while index and id count
    // from zero, so "screen:0" becomes "Monitor 1".
    entry["name"] = friendly && !trim_ascii_space(*friendly).empty() ? *friendly : fmt::format("Monitor {}", i + 1);
    entry["width"] = g.width;
    entry["height"] = g.height;
    entry["left"] = g.left;
    entry["top"] = g.top;
    entry["isPrimary"] = g.primary;
    list.push_back(std::move(entry));
  }
  return list;
}

OrderedJson list_screen_sources(win::Machine& machine) {
  OrderedJson reply;
  // Both arrays are set first, so the reply has both keys even when an enumeration fails.
  reply["monitors"] = OrderedJson::array();
  reply["windows"] = OrderedJson::array();
  if (auto monitors = win::grab::monitors(machine)) {
    for (std::size_t i = 0; i < monitors->size(); ++i) {
      const win::Hmonitor monitor = (*monitors)[i];
      const MonitorGeometry g = geometry_of(machine, monitor, i);
      OrderedJson entry;
      entry["id"] = fmt::format("screen:{}", i);
      entry["name"] = fmt::format("Monitor {}{}", i + 1, g.primary ? " (Principal)" : "");
      entry["width"] = g.width;
      entry["height"] = g.height;
      entry["is_primary"] = g.primary;
      entry["thumbnail"] = thumbnail_json(win::grab::monitor_image(machine, monitor));
      reply["monitors"].push_back(std::move(entry));
    }
  }
  struct Candidate {
    win::Hwnd handle;
    std::string title, app;
    std::uint32_t width = 0, height = 0;
    bool minimized = false;
  };
  // Survivors of the first pass, in enumeration order.
  std::vector<Candidate> candidates;
  if (auto windows = win::grab::windows(machine)) {
    for (win::Hwnd window : *windows) {
      Candidate c;
      c.handle = window;
      auto minimized = win::grab::window_is_minimized(machine, window);
      // A failed query counts as not minimized, which makes the size limit below apply.
      c.minimized = minimized && *minimized;
      auto title = win::grab::window_title(machine, window);
      c.title = std::string(trim_ascii_space(title ? *title : std::string()));
      if (c.title.empty()) continue;
      auto app = win::grab::window_app_name(machine, window);
      c.app = app ? *app : "Aplicativo";
      const bool skipped = std::any_of(std::begin(kSkippedTexts), std::end(kSkippedTexts), [&](std::string_view text) {
        return c.app.find(text) != std::string::npos || c.title.find(text) != std::string::npos;
      });
      if (skipped) continue;
      auto bounds = win::grab::window_bounds(machine, window);
      // The current bounds of a minimized window don't show its restored size, so the normal
      // position from its placement is used and the bounds serve only when that query fails.
      if (c.minimized) {
        if (auto placement = win::get_window_placement(machine, window)) {
          c.width = static_cast<std::uint32_t>(std::max(0, placement->normal_position.width()));
          c.height = static_cast<std::uint32_t>(std::max(0, placement->normal_position.height()));
        } else if (bounds) {
          c.width = static_cast<std::uint32_t>(std::max(0, bounds->width()));
          c.height = static_cast<std::uint32_t>(std::max(0, bounds->height()));
        }
      } else {
        if (bounds) {
          c.width = static_cast<std::uint32_t>(std::max(0, bounds->width()));
          c.height = static_cast<std::uint32_t>(std::max(0, bounds->height()));
        }
        // Applies only to windows that are not minimized. Failed bounds leave 0 x 0 and so drop
        // the window here; 250 x 200 passes, 249 x 600 does not.
        if (c.width < 250 || c.height < 200) continue;
      }
      candidates.push_back(std::move(c));
    }
  }
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const Candidate& c = candidates[k];
    auto pid = win::grab::window_pid(machine, c.handle);
    OrderedJson entry;
    // The handle's low 32 bits in decimal, the form that is_minimized_window_source parses back.
    // Windows keeps only 32 significant bits in window handles, so nothing is lost.
    entry["id"] = fmt::format("window:{}", static_cast<std::uint32_t>(win::handle_value(c.handle)));
    entry["title"] = c.title;
    entry["process_name"] = c.app + ".exe";
    // A pid of 0 stands for a failed query.
    entry["pid"] = pid ? *pid : 0u;
    entry["width"] = c.width;
    entry["height"] = c.height;
    // Only the first six listed windows are grabbed. A minimized window among them uses up its
    // place without getting a picture.
    entry["thumbnail"] =
        k < kThumbnailWindows && !c.minimized ? thumbnail_json(win::grab::window_image(machine, c.handle)) : OrderedJson();
    reply["windows"].push_back(std::move(entry));
  }
  return reply;
}

}  // namespace pexolan::capture
