// What the host can share: the monitor list without pictures and the monitor and
// window lists with JPEG thumbnails for the source picker.
#pragma once

#include "common/json.h"
#include "platform/win/machine/machine.h"

#include <optional>
#include <string>

namespace pexolan::capture {

inline constexpr std::uint32_t kThumbnailWidth = 320;
inline constexpr std::uint32_t kThumbnailHeight = 180;
inline constexpr int kThumbnailQuality = 65;
inline constexpr std::size_t kThumbnailWindows = 6;

// `list_monitors_fast`: [{index, id, name, width, height, left, top, isPrimary}].
OrderedJson collect_monitor_infos(win::Machine& machine);
// `list_screen_sources`: {monitors: [...], windows: [...]}.
OrderedJson list_screen_sources(win::Machine& machine);
// "data:image/jpeg;base64,..." of the picture fitted into 320 x 180; nothing when
// the encoding fails.
std::optional<std::string> make_thumbnail(const win::Image& image);

}  // namespace pexolan::capture
