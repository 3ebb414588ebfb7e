// The RTP and RTCP readers on arbitrary datagrams: never read past the datagram; what
// reads, written again, reads back the same.
#include "fuzz_check.h"
#include "platform/rtc/rtp.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using pexolan::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan::rtc;
  // A private copy of exactly `size` bytes, so any over-read hits the sanitizer.
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::span<const std::uint8_t> datagram(bytes);

  if (const auto packet = parse_rtp(datagram)) {
    if (const auto written = serialize_rtp(packet->header, packet->payload)) {
      const auto again = parse_rtp(*written);
      check(again.has_value());
      check(again->header == packet->header && again->payload == packet->payload);
      for (const RtpExtension& extension : packet->header.extensions) {
        const auto offset = rtp_extension_offset(*written, extension.id);
        check(offset.has_value() && *offset + extension.data.size() <= written->size());
      }
    }
  }
  for (std::uint8_t id = 0; id < 16; ++id) {
    if (const auto offset = rtp_extension_offset(datagram, id)) check(*offset <= size);
  }

  if (const auto packets = parse_rtcp(datagram)) {
    const auto again = parse_rtcp(serialize_rtcp(*packets));
    check(again.has_value());
    check(*again == *packets);
  }
  return 0;
}
