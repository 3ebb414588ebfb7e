// The NVENC encoder module: Direct3D 11 RGBA textures to low-latency H.264 through
// the NVIDIA driver's encoder interface, behind five plain functions. Success is 1
// or a handle; failure 0 or null with one NUL-terminated English text in the
// caller's buffer. The module keeps no global state: each encoder holds its own
// reference to the driver library, found on the machine its device belongs to.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pexolan::win {
struct GraphicsMachine;
class Device;
class Texture2D;
}  // namespace pexolan::win

struct NvencEncoder;

extern "C" {

// 1 when the driver library loads from the system folder of `machine`, offers API
// 12.1 or newer and fills its function list; the library is unloaded again.
int nvenc_probe(pexolan::win::GraphicsMachine* machine, char* error, std::size_t error_size);

NvencEncoder* nvenc_create(pexolan::win::Device* device, std::uint32_t width, std::uint32_t height,
                           std::uint32_t frame_rate, std::uint32_t bitrate, char* error, std::size_t error_size);

// On 1, *out_data is one Annex B access unit in the encoder's own buffer, valid until
// the next call on the handle; *out_keyframe is 1 for an IDR picture.
int nvenc_encode(NvencEncoder* encoder, pexolan::win::Texture2D* source, std::uint64_t timestamp, int force_keyframe,
                 const std::uint8_t** out_data, std::uint32_t* out_length, int* out_keyframe, char* error,
                 std::size_t error_size);

int nvenc_update_bitrate(NvencEncoder* encoder, std::uint32_t bitrate, char* error, std::size_t error_size);

void nvenc_destroy(NvencEncoder* encoder);

}  // extern "C"
