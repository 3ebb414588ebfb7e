// Readback staging: copies a texture into a CPU-readable staging texture, maps it
// and hands its rows on, reusing the staging texture while the device and the
// source description stay the same.
#pragma once

#include "platform/win/graphics/d3d11.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pexolan::capture {

struct ReadbackStaging {
  std::shared_ptr<win::Device> device;  // the device the staging texture was made on
  std::shared_ptr<win::Texture2D> staging;
  win::TextureDesc source;               // the source description it matches
  std::uint64_t staging_allocations = 0;  // staging textures created so far
};

// A mapped staging texture; unmap with context->unmap(*staging, 0) when done.
struct ReadbackMapping {
  win::DeviceContext* context = nullptr;
  std::shared_ptr<win::Texture2D> staging;
  const std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;
  std::uint32_t depth_pitch = 0;
  std::uint32_t height = 0;
};

win::HrResult<ReadbackMapping> map_frame_for_readback(ReadbackStaging& staging, win::Device& device,
                                                      win::DeviceContext& context, const win::Texture2D& texture);

struct PackedRows {
  const std::uint8_t* pixels = nullptr;
  std::size_t length = 0;  // bytes
  std::size_t stride = 0;  // bytes from one row to the next
};

// With `compact` and a row pitch other than width x 4, the rows are copied tightly
// into `row_buffer` (which only grows); otherwise the mapped memory is handed on.
PackedRows pack_mapped_rows(const ReadbackMapping& mapping, std::vector<std::uint8_t>& row_buffer, std::uint32_t width,
                            std::uint32_t height, bool compact);

}  // namespace pexolan::capture
