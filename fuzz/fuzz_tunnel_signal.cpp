// The native tunnel signal reader on arbitrary text: never crash or hang; what it
// reads, the writer writes so that it reads back the same.
#include "fuzz_check.h"
#include "tunnels/native_tunnel_signal.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

using pexolan::fuzzing::check;
using namespace pexolan::tunnels;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto signal = read_tunnel_signal_json(text);
  if (!signal) return 0;
  auto again = read_tunnel_signal_json(write_tunnel_signal(*signal).dump());
  check(static_cast<bool>(again));
  check(*again == *signal);
  return 0;
}
