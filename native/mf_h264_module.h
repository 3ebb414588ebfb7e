// The Windows hardware H.264 encoder module: Direct3D 11 RGBA textures to H.264
// Annex B access units through the asynchronous hardware encoder transform that
// Media Foundation offers for the capture adapter, driven synchronously (one frame
// in, one access unit out). RGBA to NV12 runs on the GPU's video processor into
// samples of a bounded pool. Three plain functions: success is 1 or a handle,
// failure 0 or null with "<step> (HRESULT=0x........)" in the caller's buffer. The
// module writes no log; it reaches the media runtime of the machine the caller's
// device belongs to.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pexolan::win {
class Device;
class Texture2D;
}  // namespace pexolan::win

struct MfH264Encoder;

extern "C" {

// device: where the capture textures live; width and height 1..8192 and even, fps
// 15..120, bitrate 100,000..50,000,000 bit/s.
MfH264Encoder* mf_h264_create(pexolan::win::Device* device, std::uint32_t width, std::uint32_t height,
                              std::uint32_t fps, std::uint32_t bitrate, char* error_text, std::size_t error_capacity);

// One frame in, one access unit out. On 1, *out_data / *out_length stay valid until
// the next call on the encoder; *out_timestamp_micros is the unit's time and
// *out_keyframe 1 for a clean point (the sequence headers are then in front). A null
// encoder or texture returns 0 without text.
int mf_h264_encode(MfH264Encoder* encoder, pexolan::win::Texture2D* texture, std::uint64_t timestamp_micros,
                   int keyframe, std::uint32_t bitrate, const std::uint8_t** out_data, std::uint32_t* out_length,
                   std::uint64_t* out_timestamp_micros, int* out_keyframe, char* error_text,
                   std::size_t error_capacity);

// Tears the encoder down; null is ignored.
void mf_h264_destroy(MfH264Encoder* encoder);

}  // extern "C"
