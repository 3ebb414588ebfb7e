// The JSON form of remote input events from arbitrary bytes: never crash, never read
// past the input; a decoded event is decoded the same way again.
#include "fuzz_check.h"
#include "common/json_record.h"
#include "remote_control/remote_control_input.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using pexolan::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = pexolan::parse_json_document(text);
  if (!node) return 0;
  auto first = pexolan::remote_control::deserialize_remote_input_event(*node);
  auto second = pexolan::remote_control::deserialize_remote_input_event(*node);
  check(first.has_value() == second.has_value());
  if (first) {
    check(*first == *second);
    check(!pexolan::remote_control::remote_input_kind(*first).empty());
  } else {
    check(first.error() == second.error());
    check(!first.error().text().empty());
  }
  return 0;
}
