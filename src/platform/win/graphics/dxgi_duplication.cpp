/*
 * Simulates desktop duplication on top of the machine's monitors, cursor and pixel content. A
 * factory yields adapters, an adapter its outputs, and an output a duplication, which compares the
 * machine's present state with what it last reported to decide whether there is a new frame.
 * Callers alternate acquire and release, reading the pointer shape in between. Scripted failures
 * and shapes come from one DuplicationSystem shared through the machine, and each public call that
 * can fail consults it before doing anything else.
 */
#include "platform/win/graphics/dxgi_duplication.h"

#include "platform/win/desktop/cursor_images.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/graphics/pixel_rows.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/machine/machine_state.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace pexolan::win {

namespace {

DuplicationSystem& duplication(const Machine& machine) { return *machine.graphics().duplication; }

// Position counts as well, so a mere move of the pointer is enough to produce a new frame.
bool same_cursor(const CursorState& a, const CursorState& b) {
  return a.position == b.position && a.visible == b.visible && a.shape == b.shape &&
         a.custom_cursor == b.custom_cursor;
}

// The colour shape of a cursor an application made (its first picture); none for a
// handle the machine does not hold or a monochrome picture.
std::optional<PointerShape> custom_pointer_shape(const Machine& machine, std::uint64_t handle) {
  const detail::MachineState& s = machine.state();
  // Held until return because `frame` refers into the shared icon table; the pixels are copied out
  // before the lock goes.
  std::lock_guard lock(s.mutex);
  auto found = s.gdi.icons.find(handle);
  if (found == s.gdi.icons.end() || found->second->frames.empty()) return std::nullopt;
  const IconFrame& frame = found->second->frames.front();
  if (frame.color_bgra.empty()) return std::nullopt;
  PointerShape shape;
  // Rows are tightly packed at four bytes a pixel: a picture 32 wide has a pitch of 128.
  shape.info = {kPointerShapeColor, static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height),
                static_cast<std::uint32_t>(frame.width) * 4, found->second->hot_spot};
  shape.bytes = frame.color_bgra;
  return shape;
}

// Looks the monitor up afresh and returns a copy, so callers notice one that has gone and can keep
// the result while the machine changes.
std::optional<MonitorInfo> find_monitor(const Machine& machine, Hmonitor monitor) {
  for (auto& info : machine.monitors())
    if (info.handle == monitor) return info;
  return std::nullopt;
}

}  // namespace

void DuplicationSystem::push_pointer_shape(PointerShape shape) {
  std::lock_guard lock(mutex_);
  shapes_.push_back(std::move(shape));
}

// Hands shapes out in the order they were pushed, and returns nothing at once when the queue is
// empty.
std::optional<PointerShape> DuplicationSystem::take_pointer_shape() {
  std::lock_guard lock(mutex_);
  if (shapes_.empty()) return std::nullopt;
  PointerShape shape = std::move(shapes_.front());
  shapes_.pop_front();
  return shape;
}

// Fills each panel pixel by computing which upright pixel it shows, so no panel pixel is left
// unset. For an upright 1920x1080 picture and Rotate90 the panel is 1080x1920, and its pixel (0,
// 0) comes from upright (1919, 0); with Rotate270 it comes from (0, 1079).
Image panel_image(const Image& upright, Rotation rotation) {
  if (rotation == Rotation::Identity) return upright;
  const bool swap = rotation == Rotation::Rotate90 || rotation == Rotation::Rotate270;
  const std::int32_t w = swap ? upright.height : upright.width;  // panel size
  const std::int32_t h = swap ? upright.width : upright.height;
  Image panel = Image::filled(w, h, Rgba{});
  for (std::int32_t sy = 0; sy < h; ++sy)
    for (std::int32_t sx = 0; sx < w; ++sx) {
      Point u;
      switch (rotation) {
        case Rotation::Rotate90: u = {h - 1 - sy, sx}; break;
        case Rotation::Rotate180: u = {w - 1 - sx, h - 1 - sy}; break;
        default: u = {sy, w - 1 - sx}; break;
      }
      panel.set_pixel(sx, sy, upright.pixel(u.x, u.y));
    }
  return panel;
}

// `system_` is read through `machine_`, not the parameter, which has been moved from by then; this
// relies on `machine_` being declared before `system_`.
OutputDuplication::OutputDuplication(std::shared_ptr<Machine> machine, Hmonitor monitor,
                                     std::shared_ptr<Device> device)
    : machine_(std::move(machine)), monitor_(monitor), device_(std::move(device)),
      system_(machine_->graphics().duplication) {}

// The monitor's rectangle is the upright desktop, so quarter turns swap the sides: a 1080x1920
// desktop at Rotate90 gives a 1920x1080 mode. When the monitor is gone the sizes stay 0.
DuplicationDesc OutputDuplication::get_desc() const {
  DuplicationDesc desc;
  if (auto info = find_monitor(*machine_, monitor_)) {
    const Rotation r = info->settings.rotation;
    const bool swap = r == Rotation::Rotate90 || r == Rotation::Rotate270;
    const auto w = static_cast<std::uint32_t>(info->settings.rect.width());
    const auto h = static_cast<std::uint32_t>(info->settings.rect.height());
    desc.mode_width = swap ? h : w;
    desc.mode_height = swap ? w : h;
    desc.rotation = r;
  }
  return desc;
}

HrResult<AcquiredFrame> OutputDuplication::acquire_next_frame(std::uint32_t timeout_ms) {
  if (auto hr = system_->faults().take(DuplicationCall::AcquireNextFrame)) return hr_error(*hr);
  // The previous frame must be released first; this fails at once instead of using up the timeout.
  if (held_) return hr_error(kDxgiErrorInvalidCall);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::optional<PointerShape> scripted;
  for (;;) {
    auto info = find_monitor(*machine_, monitor_);
    if (!info) return hr_error(kDxgiErrorAccessLost);
    // Version and cursor are read before the picture is copied. A change that lands in between
    // then still differs from the remembered state and brings another frame, where the reverse
    // order could miss it.
    const std::uint64_t version = machine_->content_version(monitor_);
    const CursorState cursor = machine_->cursor();
    if (!scripted) scripted = system_->take_pointer_shape();
    const bool cursor_changed = !seen_cursor_ || !same_cursor(*seen_cursor_, cursor);
    // Tested before the deadline, so a timeout of 0 still returns a frame that is already due.
    if (first_ || version != seen_version_ || cursor_changed || scripted) {
      auto texture = direct_texture(*info);
      if (!texture) return texture.error();
      // A null texture without an error means the direct copy was not possible; the picture is
      // then captured upright and turned to the panel's orientation.
      if (!*texture) {
        if (!machine_->capture_view_into(monitor_, view_)) return hr_error(kDxgiErrorAccessLost);
        texture = panel_texture(view_, info->settings.rotation);
        if (!texture) return texture.error();
      }

      AcquiredFrame frame;
      frame.resource = *texture;
      frame.info.accumulated_frames = 1;
      // The added 1 keeps the time nonzero even at version 0. The mouse time below does the same,
      // since 0 there means the pointer did not change.
      frame.info.last_present_time = static_cast<std::int64_t>(version) + 1;
      if (cursor_changed) {
        const Rect& rect = info->settings.rect;
        frame.info.last_mouse_update_time = static_cast<std::int64_t>(get_tick_count(*machine_)) + 1;
        // Relative to the monitor's corner: a cursor at x 2000 on a monitor starting at 1920 is
        // reported at 80. Outside the monitor it is reported as not visible.
        frame.info.pointer_position.position = {cursor.position.x - rect.left, cursor.position.y - rect.top};
        frame.info.pointer_position.visible = cursor.visible && rect.contains(cursor.position);
      }
      // A scripted shape wins, then the picture of a newly set custom cursor. If that cursor has
      // no colour picture, the assignment in the condition leaves nothing pending and the next
      // branch falls back to the built-in picture for the shape. That branch also covers a return
      // from a custom cursor to a standard one.
      if (scripted) {
        pending_shape_ = std::move(*scripted);
      } else if (cursor.custom_cursor != 0 && (!seen_cursor_ || seen_cursor_->custom_cursor != cursor.custom_cursor) &&
                 (pending_shape_ = custom_pointer_shape(*machine_, cursor.custom_cursor))) {
        // An application's cursor (the real desktop's cursor image): its own picture.
      } else if (!seen_cursor_ || seen_cursor_->shape != cursor.shape ||
                 seen_cursor_->custom_cursor != cursor.custom_cursor) {
        PointerShape shape;
        shape.info = {kPointerShapeColor, kCursorPictureSize, kCursorPictureSize, kCursorPictureSize * 4,
                      cursor_hot_spot(cursor.shape)};
        shape.bytes = cursor_picture_bgra(cursor.shape);
        pending_shape_ = std::move(shape);
      } else {
        // No new shape with this frame; an older one must not be handed out again.
        pending_shape_.reset();
      }
      if (pending_shape_) frame.info.pointer_shape_buffer_size = static_cast<std::uint32_t>(pending_shape_->bytes.size());
      // Remembered only once the frame is complete, so a failed capture leaves the content or
      // cursor change to be reported by a later call.
      first_ = false;
      seen_version_ = version;
      seen_cursor_ = cursor;
      held_ = true;
      return frame;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return hr_error(kDxgiErrorWaitTimeout);
    // Short slices bring the loop back to check the monitor, cursor and scripted shapes too. The
    // cast drops fractions, so the extra millisecond keeps the wait above zero: 0.3 ms left
    // becomes 0 and then 1.
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(4));
    (void)machine_->wait_content_change(monitor_, seen_version_,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(slice) +
                                            std::chrono::milliseconds(1));
  }
}

HrResult<std::shared_ptr<Texture2D>> OutputDuplication::panel_texture(const Image& upright, Rotation rotation) {
  const Image* panel = &upright;
  if (rotation != Rotation::Identity) {
    panel_ = panel_image(upright, rotation);
    panel = &panel_;
  }
  const auto w = static_cast<std::uint32_t>(panel->width), h = static_cast<std::uint32_t>(panel->height);
  if (auto made = frame_texture(w, h); !made) return made.error();
  std::uint8_t* out = texture_->bytes_for_overwrite().data();
  // The texture's row pitch may be larger than the image's width times four, hence the copy row by
  // row.
  const std::size_t pitch = texture_->row_pitch();
  for (std::uint32_t y = 0; y < h; ++y)
    copy_pixel_row(panel->rgba.data() + std::size_t{w} * 4 * y, out + pitch * y, w, PixelRowCopy{true, false, false});
  return texture_;
}

HrResult<std::shared_ptr<Texture2D>> OutputDuplication::frame_texture(std::uint32_t w, std::uint32_t h) {
  // A use count above 1 means a caller still holds the last frame's texture; writing into it would
  // change a picture already handed out, so a new one is made. A new size also needs a new
  // texture.
  if (!texture_ || texture_.use_count() != 1 || texture_->desc().width != w || texture_->desc().height != h) {
    TextureDesc desc;
    desc.width = w;
    desc.height = h;
    desc.format = DxgiFormat::B8G8R8A8Unorm;
    desc.bind_flags = kBindRenderTarget | kBindShaderResource;
    // Lets go of the old texture before the new one is created; if creation fails, the member
    // stays null and the next call tries again.
    texture_.reset();
    auto made = device_->create_texture_2d(desc);
    if (!made) return made.error();
    texture_ = *made;
  }
  return texture_;
}

// Gives a null pointer, not an error, whenever the caller should take the slower path: a rotated
// monitor, no desktop backing, an empty rectangle or a refused copy. Only a failure to create the
// texture is an error.
HrResult<std::shared_ptr<Texture2D>> OutputDuplication::direct_texture(const MonitorInfo& info) {
  if (info.settings.rotation != Rotation::Identity || !machine_->has_desktop_backing()) {
    return std::shared_ptr<Texture2D>();
  }
  const std::int32_t w = info.settings.rect.width(), h = info.settings.rect.height();
  if (w <= 0 || h <= 0) return std::shared_ptr<Texture2D>();
  auto made = frame_texture(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  if (!made) return made.error();
  if (!machine_->copy_capture_bgra(monitor_, texture_->bytes_for_overwrite().data(), texture_->row_pitch(), w, h)) {
    return std::shared_ptr<Texture2D>();
  }
  return texture_;
}

HrResult<PointerShapeInfo> OutputDuplication::get_frame_pointer_shape(std::span<std::uint8_t> buffer) {
  if (auto hr = system_->faults().take(DuplicationCall::GetFramePointerShape)) return hr_error(*hr);
  if (!held_ || !pending_shape_) return hr_error(kDxgiErrorInvalidCall);
  // The shape stays pending, so the caller can retry with a buffer of `pointer_shape_buffer_size`
  // bytes. A successful read keeps it too, until the next frame is acquired.
  if (buffer.size() < pending_shape_->bytes.size()) return hr_error(kDxgiErrorMoreData);
  std::memcpy(buffer.data(), pending_shape_->bytes.data(), pending_shape_->bytes.size());
  return pending_shape_->info;
}

// Only ends the hold. The texture stays cached, and the next acquisition can reuse it if the
// caller has dropped its own reference. An injected failure leaves the frame held.
HrResult<void> OutputDuplication::release_frame() {
  if (auto hr = system_->faults().take(DuplicationCall::ReleaseFrame)) return hr_error(*hr);
  if (!held_) return hr_error(kDxgiErrorInvalidCall);
  held_ = false;
  return {};
}

HrResult<std::shared_ptr<OutputDuplication>> DxgiOutput::duplicate_output(const std::shared_ptr<Device>& device) {
  DuplicationSystem& system = duplication(*machine_);
  // Two system calls stand behind this one, each with its own fault; if the first fails, the
  // second is not counted.
  if (auto hr = system.faults().take(DuplicationCall::QueryOutput1)) return hr_error(*hr);
  if (auto hr = system.faults().take(DuplicationCall::DuplicateOutput)) return hr_error(*hr);
  if (!device) return hr_error(kEInvalidArg);
  // The description was taken at enumeration, so the monitor may have gone since.
  if (!find_monitor(*machine_, desc_.monitor)) return hr_error(kDxgiErrorAccessLost);
  return std::make_shared<OutputDuplication>(machine_, desc_.monitor, device);
}

HrResult<std::shared_ptr<DxgiOutput>> FactoryAdapter::enum_outputs(std::uint32_t index) const {
  if (auto hr = duplication(*machine_).faults().take(DuplicationCall::EnumOutputs)) return hr_error(*hr);
  // An adapter without monitors ends the enumeration at index 0.
  if (!has_outputs_) return hr_error(kDxgiErrorNotFound);
  const auto monitors = machine_->monitors();
  if (index >= monitors.size()) return hr_error(kDxgiErrorNotFound);
  const MonitorInfo& m = monitors[index];
  OutputDesc desc;
  desc.device_name = m.device_name;
  desc.desktop_coordinates = m.settings.rect;
  desc.rotation = m.settings.rotation;
  desc.monitor = m.handle;
  return std::make_shared<DxgiOutput>(machine_, desc);
}

HrResult<std::shared_ptr<FactoryAdapter>> DxgiFactory::enum_adapters(std::uint32_t index) const {
  if (auto hr = duplication(*machine_).faults().take(DuplicationCall::EnumAdapters)) return hr_error(*hr);
  const GraphicsMachine& graphics = machine_->graphics();
  if (index >= graphics.adapters.size()) return hr_error(kDxgiErrorNotFound);
  // The monitors hang off the first hardware adapter.
  std::size_t display = 0;
  // If no adapter is hardware, `display` stays 0 and the first one carries the monitors. With a
  // software adapter at 0 and a hardware one at 1, only index 1 has outputs.
  for (std::size_t i = 0; i < graphics.adapters.size(); ++i)
    if (graphics.adapters[i]->settings().hardware) {
      display = i;
      break;
    }
  return std::make_shared<FactoryAdapter>(machine_, graphics.adapters[index], index == display);
}

HrResult<std::shared_ptr<DxgiFactory>> create_dxgi_factory1(std::shared_ptr<Machine> machine) {
  // Must come before the move below, which empties `machine`.
  if (auto hr = duplication(*machine).faults().take(DuplicationCall::CreateFactory)) return hr_error(*hr);
  return std::make_shared<DxgiFactory>(std::move(machine));
}

}  // namespace pexolan::win
