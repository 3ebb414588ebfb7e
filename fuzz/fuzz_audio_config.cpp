// The capture configuration reader over any bytes parsed as JSON: an error or a
// configuration, never a crash; a configuration read twice is the same.
#include "audio/audio_records.h"
#include "common/json_record.h"
#include "fuzz_check.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto node = pexolan::parse_json_document(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!node) return 0;
  auto first = pexolan::audio::read_audio_config(*node);
  auto second = pexolan::audio::read_audio_config(*node);
  pexolan::fuzzing::check(first.has_value() == second.has_value());
  if (first) pexolan::fuzzing::check(*first == *second);
  return 0;
}
