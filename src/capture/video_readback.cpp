/*
 * Copies a GPU texture into a CPU-readable staging texture and exposes its pixels as rows.
 * map_frame_for_readback keeps one staging texture in the caller's ReadbackStaging and makes a new
 * one when the device or the source description changes. pack_mapped_rows then takes the mapping
 * and either passes the mapped memory through or squeezes out the row padding. Its result may
 * point into the mapped memory, so unmap only after the rows have been used.
 */
#include "capture/video_readback.h"

#include <algorithm>
#include <cstring>

namespace pexolan::capture {

namespace {

// Usage, bind, CPU access and misc flags are not compared, because the staging copy sets its own.
bool same_source(const win::TextureDesc& a, const win::TextureDesc& b) {
  return a.width == b.width && a.height == b.height && a.mip_levels == b.mip_levels && a.array_size == b.array_size &&
         a.format == b.format && a.sample == b.sample;
}

}  // namespace

win::HrResult<ReadbackMapping> map_frame_for_readback(ReadbackStaging& staging, win::Device& device,
                                                      win::DeviceContext& context, const win::Texture2D& texture) {
  const win::TextureDesc& desc = texture.desc();
  if (!staging.staging || !win::same_device(staging.device.get(), &device) || !same_source(staging.source, desc)) {
    win::TextureDesc d;
    d.width = desc.width;
    d.height = desc.height;
    d.mip_levels = desc.mip_levels;
    d.array_size = desc.array_size;
    d.format = desc.format;
    d.sample = desc.sample;
    d.usage = win::Usage::Staging;
    d.bind_flags = 0;
    d.cpu_access_flags = win::kCpuAccessRead;
    d.misc_flags = 0;
    auto made = device.create_texture_2d(d);
    if (!made) return made.error();
    if (!*made) return win::hr_error(win::kEPointer);
    // The cache changes only once creation has succeeded, so a failure leaves the earlier staging
    // texture and its description paired.
    staging.staging = *made;
    staging.device = device.shared_from_this();
    staging.source = desc;
    staging.staging_allocations += 1;
  }
  context.copy_resource(*staging.staging, texture);
  auto mapped = context.map(*staging.staging, 0, win::MapType::Read, 0);
  if (!mapped) return mapped.error();
  ReadbackMapping m;
  m.context = &context;
  // Sharing ownership keeps the mapped texture alive even if a later call replaces the cached one.
  m.staging = staging.staging;
  m.data = mapped->data;
  m.row_pitch = mapped->row_pitch;
  m.depth_pitch = mapped->depth_pitch;
  m.height = desc.height;
  return m;
}

PackedRows pack_mapped_rows(const ReadbackMapping& mapping, std::vector<std::uint8_t>& row_buffer, std::uint32_t width,
                            std::uint32_t height, bool compact) {
  const std::size_t tight = static_cast<std::size_t>(width) * 4;
  // Width 100 gives a tight row of 400 bytes; with a pitch of 512, each row's last 112 bytes are
  // dropped.
  if (compact && mapping.row_pitch != tight && tight > 0) {
    const std::size_t needed = tight * height;
    if (row_buffer.size() < needed) row_buffer.resize(needed, 0);
    const std::size_t rows = std::min<std::size_t>(row_buffer.size() / tight, mapping.height);
    // A pitch narrower than a tight row cannot hold the row: copy what the row has.
    const std::size_t copy = std::min<std::size_t>(tight, mapping.row_pitch);
    for (std::size_t r = 0; r < rows; ++r)
      std::memcpy(row_buffer.data() + r * tight, mapping.data + r * mapping.row_pitch, copy);
    return PackedRows{row_buffer.data(), row_buffer.size(), tight};
  }
  return PackedRows{mapping.data, static_cast<std::size_t>(mapping.row_pitch) * mapping.height, mapping.row_pitch};
}

}  // namespace pexolan::capture
