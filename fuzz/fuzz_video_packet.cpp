// The frame channel's message classification and the frame packet reader on
// arbitrary bytes: never read past the buffer, and a packet that reads must build
// back to the very same bytes.
#include "fuzz_check.h"
#include "capture/video_pacer.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using pexolan::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan::capture;
  // A private copy of exactly `size` bytes, so any over-read hits the sanitizer.
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::span<const std::uint8_t> view(bytes);
  check(recognise_frame_message(FrameChannelMessage::Kind::Text, view) == FrameMessageType::FallbackNotice);
  const FrameMessageType type = recognise_frame_message(FrameChannelMessage::Kind::Binary, view);
  const auto packet = read_video_frame_packet(view);
  check(packet.has_value() == (type == FrameMessageType::VideoPacket));
  if (type == FrameMessageType::RepeatTick) check(size == 1 && bytes[0] == 0);
  if (packet) {
    check(packet->width >= 1 && packet->width <= kMaxVideoFrameDimension);
    check(packet->height >= 1 && packet->height <= kMaxVideoFrameDimension);
    check(!packet->payload.empty() && packet->payload.size() <= kMaxVideoFramePayload);
    const FrameBytes rebuilt = build_video_frame_packet(packet->payload, packet->width, packet->height,
                                                        packet->sequence, packet->timestamp_us, packet->keyframe);
    check(rebuilt == bytes);
  }
  return 0;
}
