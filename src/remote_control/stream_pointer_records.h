// The remote participants' pointers, pings and drawings shown over a shared source:
// the records, their JSON forms and the acceptance rules for every list received.
#pragma once

#include "common/json.h"
#include "common/json_record.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pexolan::remote_control {

struct DrawingPoint {
  double x = 0;
  double y = 0;
  bool operator==(const DrawingPoint&) const = default;
};

struct StreamDrawing {
  std::string tool;
  std::string color;
  std::uint8_t size = 0;
  std::vector<DrawingPoint> points;
  std::optional<std::string> text;
  bool operator==(const StreamDrawing&) const = default;
};

struct PointerVisual {
  std::string id;
  std::string name;
  std::string color;
  double x = 0;
  double y = 0;
  std::uint64_t expires = 0;
  bool ping = false;
  // Shared, never changed once read: the stored list, the payload and the list read
  // back all hold the same drawing.
  std::shared_ptr<const StreamDrawing> drawing;
};

inline constexpr std::size_t kMaxPointerVisuals = 1280;
inline constexpr std::uint64_t kMaxPointerVisualLifeMs = 3500;
inline constexpr std::size_t kMaxDrawingPoints = 384;
inline constexpr std::size_t kMaxDrawingTextChars = 160;

// The readers take objects, or arrays of exactly the record's values in field order
// (8, 5 or 2 of them). Unknown keys are ignored; a missing key, a wrong type or a number out
// of its field's range fails with the reader's text.
Result<void> decode_json(const JsonNode& node, DrawingPoint& out, JsonErrorPosition where = {});
Result<void> decode_json(const JsonNode& node, StreamDrawing& out, JsonErrorPosition where = {});
Result<void> decode_json(const JsonNode& node, PointerVisual& out, JsonErrorPosition where = {});

bool is_valid_stream_drawing(const StreamDrawing& drawing);
// The entries to keep, in input order, at most 1,280 of them.
std::vector<PointerVisual> accept_pointer_visuals(std::vector<PointerVisual> visuals, std::uint64_t now_ms);

OrderedJson stream_drawing_json(const StreamDrawing& drawing);
OrderedJson pointer_visual_json(const PointerVisual& visual);
OrderedJson pointer_visuals_json(const std::vector<PointerVisual>& visuals);
// The overlay page's update: "visuals", then "drawingsIncluded".
OrderedJson pointer_overlay_update_json(const std::vector<PointerVisual>& visuals, bool drawings_included);

}  // namespace pexolan::remote_control
