/*
 * Reads pointer, drawing and point records from JSON, decides which entries to keep, and writes
 * them back as JSON. The readers check form, type and number range; accept_pointer_visuals applies
 * the value rules and uses is_valid_stream_drawing for an entry's drawing, so a decoded list has
 * to pass through it before it is stored or written. The writers nest from list to entry to
 * drawing and check nothing themselves.
 */
#include "remote_control/stream_pointer_records.h"

#include "common/ascii.h"
#include "common/white_space.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pexolan::remote_control {

namespace {

// Objects, or arrays of exactly the record's values in field order.
RecordOptions record_forms(JsonErrorPosition where) { return RecordOptions{.accept_array = true, .position = where}; }

bool is_fraction(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

// Unicode scalar values of a valid UTF-8 text.
std::size_t char_count(std::string_view text) {
  // Counts the bytes that do not continue a character (10xxxxxx), so the two bytes C3 A9 count
  // once.
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// True when the text holds a character that is not white space.
bool has_content(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + len > text.size()) return true;
    char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    // Each following byte adds six bits: E3 80 80 starts as 3 and becomes 0x3000, a white space
    // character, so the scan goes on.
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_unicode_white_space(c)) return true;
    i += len;
  }
  return false;
}

}  // namespace

Result<void> decode_json(const JsonNode& node, DrawingPoint& out, JsonErrorPosition where) {
  RecordReader reader(node, "DrawingPoint", record_forms(where));
  reader.required("x", out.x).required("y", out.y);
  return reader.finish();
}

Result<void> decode_json(const JsonNode& node, StreamDrawing& out, JsonErrorPosition where) {
  RecordReader reader(node, "StreamDrawing", record_forms(where));
  reader.required("tool", out.tool)
      .required("color", out.color)
      .required("size", out.size)
      .required("points", out.points)
      .optional("text", out.text);
  return reader.finish();
}

Result<void> decode_json(const JsonNode& node, PointerVisual& out, JsonErrorPosition where) {
  RecordReader reader(node, "PointerVisual", record_forms(where));
  // Cleared first so that a reused record does not keep an old drawing when the key is absent.
  out.drawing.reset();
  reader.required("id", out.id)
      .required("name", out.name)
      .required("color", out.color)
      .required("x", out.x)
      .required("y", out.y)
      .required("expires", out.expires)
      .required("ping", out.ping)
      .optional_with("drawing", [&out, where](const JsonNode& value) -> Result<void> {
        // Filled while still private and changeable, then published as const only once decoding
        // succeeded.
        auto drawing = std::make_shared<StreamDrawing>();
        if (auto r = decode_json(value, *drawing, where); !r) return r;
        out.drawing = std::move(drawing);
        return ok();
      });
  return reader.finish();
}

bool is_valid_stream_drawing(const StreamDrawing& d) {
  if (d.tool != "text" && d.tool != "brush" && d.tool != "ellipse" && d.tool != "rectangle") return false;
  if (d.size > 10) return false;
  if (d.color.size() != 7 || d.color[0] != '#') return false;
  for (std::size_t i = 1; i < 7; ++i) {
    if (!is_ascii_hex(d.color[i])) return false;
  }
  if (d.points.empty() || d.points.size() > kMaxDrawingPoints) return false;
  for (const DrawingPoint& p : d.points) {
    if (!is_fraction(p.x) || !is_fraction(p.y)) return false;
  }
  // Limits characters, not bytes, whatever the tool: 160 two-byte characters pass at 320 bytes.
  if (d.text && char_count(*d.text) > kMaxDrawingTextChars) return false;
  if (d.tool == "text" && (!d.text || !has_content(*d.text))) return false;
  return true;
}

// With now_ms at 10000, an expiry of 10000 is dropped, 10001 to 13500 is kept and 13501 is
// dropped. The expired test comes first so that the subtraction cannot wrap.
std::vector<PointerVisual> accept_pointer_visuals(std::vector<PointerVisual> visuals, std::uint64_t now_ms) {
  std::vector<PointerVisual> kept;
  for (PointerVisual& v : visuals) {
    if (kept.size() >= kMaxPointerVisuals) break;
    if (!is_fraction(v.x) || !is_fraction(v.y)) continue;
    // Unsigned: a clock near the top of the range admits nothing past it.
    if (v.expires <= now_ms || v.expires - now_ms > kMaxPointerVisualLifeMs) continue;
    // An unacceptable drawing drops the whole entry, not just the drawing.
    if (v.drawing && !is_valid_stream_drawing(*v.drawing)) continue;
    // Byte lengths here, unlike the drawing text's limit; an id of exactly 160 bytes stays.
    if (v.id.size() > 160 || v.name.size() > 320 || v.color.size() > 80) continue;
    kept.push_back(std::move(v));
  }
  return kept;
}

OrderedJson stream_drawing_json(const StreamDrawing& d) {
  OrderedJson points = OrderedJson::array();
  for (const DrawingPoint& p : d.points) points.push_back(OrderedJson{{"x", p.x}, {"y", p.y}});
  OrderedJson out;
  out["tool"] = d.tool;
  out["color"] = d.color;
  out["size"] = d.size;
  out["points"] = std::move(points);
  out["text"] = d.text ? OrderedJson(*d.text) : OrderedJson(nullptr);
  return out;
}

OrderedJson pointer_visual_json(const PointerVisual& v) {
  OrderedJson out;
  out["id"] = v.id;
  out["name"] = v.name;
  out["color"] = v.color;
  out["x"] = v.x;
  out["y"] = v.y;
  out["expires"] = v.expires;
  out["ping"] = v.ping;
  out["drawing"] = v.drawing ? stream_drawing_json(*v.drawing) : OrderedJson(nullptr);
  return out;
}

OrderedJson pointer_visuals_json(const std::vector<PointerVisual>& visuals) {
  // Made an array explicitly, since a default JSON value is null and an empty list would be
  // written as that.
  OrderedJson out = OrderedJson::array();
  for (const PointerVisual& v : visuals) out.push_back(pointer_visual_json(v));
  return out;
}

OrderedJson pointer_overlay_update_json(const std::vector<PointerVisual>& visuals, bool drawings_included) {
  OrderedJson out;
  out["visuals"] = pointer_visuals_json(visuals);
  // False goes with a list whose drawings the caller has taken out, so it can be told from one
  // that simply has none.
  out["drawingsIncluded"] = drawings_included;
  return out;
}

}  // namespace pexolan::remote_control
