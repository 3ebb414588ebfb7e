/*
 * Turns one texture per call into a finished video frame packet, using an NVENC encoder that lives
 * in the caller's slot. A call checks its ranges, then keeps the slot's encoder, changes its
 * bitrate or replaces it, encodes, and wraps the output under the next number of the slot's shared
 * counter. Failures return a fixed message or the text the module left in the error buffer.
 */
#include "capture/video_nvenc.h"

#include "capture/video_pacer.h"

#include "common/utf8.h"
#include "nvenc_module.h"

#include <array>
#include <cstring>
#include <span>

namespace pexolan::capture {

namespace {

constexpr std::size_t kNvencErrorBuffer = 256;
// The same 16 MiB as kMaxVideoFramePayload, so a length that passes the check on the output also
// meets what build_video_frame_packet expects but doesn't check.
constexpr std::uint32_t kMaxPayload = 16 * 1024 * 1024;

}  // namespace

std::string native_error_text(const char* buffer, std::size_t size) {
  // strnlen stops at size, so a buffer filled to the end without a NUL is still read within its
  // bounds.
  const std::size_t length = strnlen(buffer, size);
  return utf8_lossy(std::string_view(buffer, length));
}

void NvencDestroy::operator()(NvencEncoder* e) const { nvenc_destroy(e); }

Result<std::vector<std::uint8_t>> encode_with_nvenc(NvencSlot& slot, win::Device& device, win::Texture2D& texture,
                                                   std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
                                                   std::uint32_t bitrate, std::uint64_t timestamp_us,
                                                   bool force_keyframe) {
  if (frame_rate < 15 || frame_rate > 120 || width < 1 || width > 8192 || height < 1 || height > 8192 ||
      bitrate < 100'000 || bitrate > 50'000'000)
    return fail("NVENC geometry or FPS is invalid");

  std::array<char, kNvencErrorBuffer> error{};
  if (slot.has_encoder()) {
    if (slot.fits(device, width, height, frame_rate)) {
      if (slot.bitrate_ != bitrate) {
        if (!nvenc_update_bitrate(slot.encoder(), bitrate, error.data(), error.size()))
          return fail(native_error_text(error.data(), error.size()));
        // Stored only after the module took the new value, so a failed update is tried again on
        // the next call.
        slot.bitrate_ = bitrate;
      }
    } else {
      slot.reset();
    }
  }
  if (!slot.has_encoder()) {
    NvencEncoder* made = nvenc_create(&device, width, height, frame_rate, bitrate, error.data(), error.size());
    if (made == nullptr) return fail(native_error_text(error.data(), error.size()));
    slot.adopt(made, device, width, height, frame_rate);
    slot.bitrate_ = bitrate;
    // Overrides the caller's choice: a new encoder has no earlier frames that its first one could
    // refer to.
    force_keyframe = true;
  }

  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  int keyframe = 0;
  if (!nvenc_encode(slot.encoder(), &texture, timestamp_us, force_keyframe ? 1 : 0, &data, &length, &keyframe,
                    error.data(), error.size()))
    return fail(native_error_text(error.data(), error.size()));
  if (data == nullptr || length < 1 || length > kMaxPayload) return fail("NVENC output size invalid");
  // fetch_add returns the old value, so a counter at 0 numbers this packet 1. Counting after the
  // checks means a failed encode uses up no number.
  const std::uint32_t sequence = slot.sequence_->fetch_add(1) + 1;
  return build_video_frame_packet(std::span<const std::uint8_t>(data, length), width, height, sequence, timestamp_us,
                                  keyframe != 0, slot.take_buffer());
}

}  // namespace pexolan::capture
