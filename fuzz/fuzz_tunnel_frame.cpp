// Native tunnel frames on arbitrary bytes: never crash or hang. A data or datagram
// frame that decodes encodes back to the same bytes; any decoded packet that the
// encoder takes decodes again to itself.
#include "fuzz_check.h"
#include "tunnels/native_tunnel_frames.h"

#include <cstdint>
#include <span>

using pexolan::fuzzing::check;
using namespace pexolan::tunnels;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  auto packet = decode_tunnel_frame(message);
  if (!packet) return 0;
  auto frame = encode_tunnel_frame(*packet);
  if (!frame) {
    check(packet->carries_data() && packet->session.size() > kMaxFrameSessionId);
    return 0;
  }
  if (size > 0 && (data[0] == kDataFrameTag || data[0] == kDatagramFrameTag)) {
    check(frame->bytes->size() == size);
    check(std::equal(frame->bytes->begin(), frame->bytes->end(), data));
  }
  if (frame->bytes->at(0) == kControlFrameTag && frame->bytes->size() > kMaxControlFrame) return 0;
  auto again = decode_tunnel_frame(*frame->bytes);
  check(static_cast<bool>(again));
  check(*again == *packet);
  return 0;
}
