// The overlay update's reading path against nlohmann on the same text, in updates per
// second on one core, both measured in the same run: an update of 1,280 visuals, a
// quarter of them carrying a 64-point drawing (about 600 KB), read strictly into
// typed records, accepted, stored and written out as the overlay's payload, against
// nlohmann parsing the text and dumping it again. Target: at least 0.35 of it.
#include "bench_smoke.h"
#include "common/json_record.h"
#include "remote_control/stream_pointer_records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using namespace pexolan;
using namespace pexolan::remote_control;

namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;

std::string update_text() {
  std::string out = "[";
  for (int i = 0; i < 1280; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(R"x({{"id":"peer-{:04}","name":"Participante {}","color":"hsl({} 70% 55%)","x":{},"y":{},)x"
                       R"("expires":{},"ping":{},"drawing":)",
                       i, i, (i * 37) % 360, (i % 97) / 100.0, (i % 89) / 100.0, kNow + 2500, i % 5 == 0 ? "true" : "false");
    if (i % 4 == 0) {
      out += R"({"tool":"brush","color":"#3fa9f5","size":4,"points":[)";
      for (int p = 0; p < 64; ++p) {
        if (p > 0) out += ',';
        out += fmt::format(R"({{"x":{},"y":{}}})", (p * 13 % 1000) / 1000.0, (p * 29 % 1000) / 1000.0);
      }
      out += R"(],"text":null})";
    } else {
      out += "null";
    }
    out += '}';
  }
  out += ']';
  return out;
}

// Passes per second of `pass`, best of five runs of at least 300 ms each.
template <class F>
double rate(F&& pass) {
  double best = 0;
  const int runs = pexolan::bench::pick(5, 1);
  const auto least = pexolan::bench::pick(std::chrono::milliseconds(300), std::chrono::milliseconds(20));
  for (int run = 0; run < runs; ++run) {
    std::size_t passes = 0;
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    while (now - start < least) {
      pass();
      ++passes;
      now = std::chrono::steady_clock::now();
    }
    best = std::max(best, passes / std::chrono::duration<double>(now - start).count());
  }
  return best;
}

std::size_t g_sink = 0;

}  // namespace

int main() {
  const std::string text = update_text();
  const double ours = rate([&] {
    auto node = parse_json_document(text);
    if (!node) std::abort();
    auto visuals = json_value<std::vector<PointerVisual>>(*node);
    if (!visuals) std::abort();
    std::vector<PointerVisual> list = accept_pointer_visuals(std::move(*visuals), kNow);
    const std::vector<PointerVisual> stored = list;
    g_sink += stored.size() + pointer_overlay_update_json(list, true).dump().size();
  });
  const double baseline = rate([&] { g_sink += nlohmann::json::parse(text).dump().size(); });
  fmt::print("update text: {} bytes, 1280 visuals, 320 drawings of 64 points\n", text.size());
  fmt::print("read, accept, store and payload: {:.1f} updates/s\n", ours);
  fmt::print("nlohmann parse and dump:         {:.1f} updates/s\n", baseline);
  fmt::print("ratio: {:.2f} (target at least 0.35){}\n", ours / baseline, g_sink == 0 ? " " : "");
  return 0;
}
