// Pointer visuals from arbitrary bytes: never crash; what is accepted meets the
// acceptance rules; what is written reads back as the same list and writes the same.
#include "fuzz_check.h"
#include "common/json_record.h"
#include "remote_control/stream_pointer_records.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

using pexolan::fuzzing::check;
namespace rc = pexolan::remote_control;

namespace {

// A fixed time makes the same input give the same outcome on each run; the expiry checks below
// measure from this value.
constexpr std::uint64_t kNow = 1'700'000'000'000;

bool fraction(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = pexolan::parse_json_document(text);
  if (!node) return 0;
  auto read = pexolan::json_value<std::vector<rc::PointerVisual>>(*node);
  if (!read) {
    check(!read.error().text().empty());
    return 0;
  }
  // The input itself is no reference, since its spacing and key order need not match the writer's.
  // The first written text is what the second reading and writing are held to.
  const std::string written = rc::pointer_visuals_json(*read).dump();
  auto again = pexolan::parse_json_document(written);
  check(again.has_value());
  auto back = pexolan::json_value<std::vector<rc::PointerVisual>>(*again);
  check(back.has_value());
  check(back->size() == read->size());
  check(rc::pointer_visuals_json(*back).dump() == written);

  // Taken before the list is moved from, after which its size says nothing.
  const std::size_t given = read->size();
  const auto kept = rc::accept_pointer_visuals(std::move(*read), kNow);
  check(kept.size() <= given && kept.size() <= rc::kMaxPointerVisuals);
  for (const rc::PointerVisual& v : kept) {
    check(fraction(v.x) && fraction(v.y));
    // The first test gives the second its meaning: the difference is a remaining life only when
    // the expiry lies after kNow. An expiry of 1'700'000'000'001 leaves 1 ms.
    check(v.expires > kNow && v.expires - kNow <= rc::kMaxPointerVisualLifeMs);
    if (v.drawing) check(rc::is_valid_stream_drawing(*v.drawing));
  }
  return 0;
}
