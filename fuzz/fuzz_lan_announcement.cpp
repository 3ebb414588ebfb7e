// The LAN discovery announcement reader on arbitrary datagrams: never crash or hang,
// and every refusal is worded.
#include "fuzz_check.h"
#include "lan/lan_discovery.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using pexolan::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan::lan;
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const auto announcement = read_lan_announcement(datagram);
  if (!announcement) {
    check(!announcement.error().text().empty());
    return 0;
  }
  (void)is_lan_device_id(announcement->device_id);
  (void)cut_scalar_values(datagram, 64);
  return 0;
}
