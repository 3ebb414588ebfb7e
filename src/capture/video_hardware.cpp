/*
 * Encodes one texture per call into a video frame packet through the mf_h264 C functions. A call
 * checks the geometry and rates, replaces the slot's encoder when it no longer fits, encodes,
 * bounds the output length and wraps the bytes as a packet. The native calls report failure by
 * writing into a fixed text buffer, which is turned into the returned error. A sequence number is
 * taken only after the output has passed its checks, so a failed encode uses none up.
 */
#include "capture/video_hardware.h"

#include "capture/video_nvenc.h"
#include "capture/video_pacer.h"
#include "mf_h264_module.h"

#include <array>
#include <span>

namespace pexolan::capture {

namespace {
constexpr std::size_t kErrorBuffer = 256;
}

void WindowsEncoderDestroy::operator()(MfH264Encoder* e) const { mf_h264_destroy(e); }

Result<std::vector<std::uint8_t>> encode_with_windows_hardware(WindowsEncoderSlot& slot, win::Device& device,
                                                              win::Texture2D& texture, std::uint32_t width,
                                                              std::uint32_t height, std::uint32_t frame_rate,
                                                              std::uint32_t bitrate, std::uint64_t timestamp_us,
                                                              bool force_keyframe,
                                                              std::atomic<std::uint32_t>& sequence) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || width > 8192 || height > 8192 ||
      frame_rate < 15 || frame_rate > 120 || bitrate < 100'000 || bitrate > 50'000'000)
    return fail("Windows hardware encoder geometry, FPS or bitrate is invalid");
  std::array<char, kErrorBuffer> error{};
  // The bitrate is not part of the fit; it goes along with each encode call, so a new bitrate
  // keeps the encoder.
  if (!slot.fits(device, width, height, frame_rate)) {
    slot.reset();
    MfH264Encoder* made = mf_h264_create(&device, width, height, frame_rate, bitrate, error.data(), error.size());
    if (made == nullptr) return fail(native_error_text(error.data(), error.size()));
    slot.adopt(made, device, width, height, frame_rate);
    // A new encoder has no earlier pictures to refer to, so its first frame must be decodable
    // alone.
    force_keyframe = true;
  }
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  std::uint64_t out_timestamp = 0;
  int keyframe = 0;
  if (!mf_h264_encode(slot.encoder(), &texture, timestamp_us, force_keyframe ? 1 : 0, bitrate, &data, &length,
                      &out_timestamp, &keyframe, error.data(), error.size()))
    return fail(native_error_text(error.data(), error.size()));
  if (data == nullptr || length < 1 || length > kMaxVideoFramePayload)
    return fail("Windows hardware H264 output size invalid");
  // fetch_add returns the old value: a counter at 0 gives this packet number 1.
  const std::uint32_t number = sequence.fetch_add(1) + 1;
  return build_video_frame_packet(std::span<const std::uint8_t>(data, length), width, height, number, out_timestamp,
                                  keyframe != 0, slot.take_buffer());
}

}  // namespace pexolan::capture
