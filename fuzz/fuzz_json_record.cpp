// Strict JSON parsing and record decoding of arbitrary bytes: never crash or hang. A
// parsed document must also survive conversion to Json and decoding as a record.
#include "fuzz_check.h"
#include "common/json_record.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using pexolan::fuzzing::check;

void decode_record(const pexolan::JsonNode& node, pexolan::RecordOptions options) {
  std::string name;
  std::int32_t count = 0;
  std::optional<double> ratio;
  std::vector<std::uint8_t> bytes;
  const pexolan::JsonNode* extra = nullptr;
  pexolan::RecordReader reader(node, "Record", options);
  reader.required("name", name)
      .required("count", count)
      .optional("ratio", ratio)
      .required("bytes", bytes)
      .required("extra", extra);
  const auto r = reader.finish();
  if (r) check(extra != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = pexolan::parse_json_document(text);
  if (!doc) {
    // Every refusal is worded by the reader itself, with a position.
    const std::string error = doc.error().text();
    check(error.find(" at line ") != std::string::npos);
    check(error.find("json.exception") == std::string::npos);
    return 0;
  }
  // Whatever is accepted here nlohmann accepts too.
  check(nlohmann::json::accept(text));
  const pexolan::Json json = pexolan::to_json(*doc);
  (void)json.dump();
  decode_record(*doc, {});
  decode_record(*doc, {.deny_unknown_fields = true,
                       .accept_array = true,
                       .position = pexolan::JsonErrorPosition::Append});
  (void)pexolan::json_unexpected(*doc);
  return 0;
}
