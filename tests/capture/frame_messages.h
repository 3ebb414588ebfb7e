// What a capture path sent on its frame channel: the messages waiting on a receiver,
// and the picture the last of them shows once decoded with ffmpeg.
#pragma once

#include "capture/video_pacer.h"
#include "media_decode.h"

#include <cstdint>
#include <variant>
#include <vector>

namespace pexolan::testing {

inline std::vector<capture::FrameChannelMessage> drain_frames(capture::FrameReceiver& receiver) {
  std::vector<capture::FrameChannelMessage> out;
  for (;;) {
    auto m = receiver.try_recv();
    auto* message = std::get_if<std::shared_ptr<const capture::FrameChannelMessage>>(&m);
    if (message == nullptr) break;
    out.push_back(**message);
  }
  return out;
}

// How close the last picture of `messages` is to `expected` (PSNR in dB; 0 when
// nothing decodes): the packets together as one H.264 stream, or the last JPEG.
inline double last_picture_psnr(const std::vector<capture::FrameChannelMessage>& messages, bool h264,
                                std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& expected) {
  if (messages.empty()) return 0;
  DecodedVideo decoded;
  if (h264) {
    std::vector<std::uint8_t> stream;
    for (const auto& message : messages) {
      auto packet = capture::read_video_frame_packet(message.bytes);
      if (!packet) return 0;
      stream.insert(stream.end(), packet->payload.begin(), packet->payload.end());
    }
    decoded = ffmpeg_decode(stream, "h264", width, height);
  } else {
    decoded = ffmpeg_decode(messages.back().bytes, "mjpeg", width, height);
  }
  return decoded.frames.empty() ? 0 : psnr_rgb(decoded.frames.back(), expected);
}

}  // namespace pexolan::testing
