// The GDI fallback grabber: grabs the monitor or window once a frame period, draws
// the pointer, scales for the requested size and load level, encodes JPEG and hands
// it to the pacer; it waits out desktop switches and minimized windows and gives up
// with a fallback notice after five failures in a row. Also the pointer drawing it
// uses.
#include "capture/screen_sources_backends.h"

#include "capture/screen_sources_frame.h"
#include "capture/screen_sources_resize.h"
#include "capture/video_jpeg.h"
#include "platform/win/machine/clock.h"
#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/cursor_images.h"
#include "platform/win/desktop/screen_grab.h"
#include "platform/win/graphics/timer_resolution.h"
#include "remote_control/remote_control_helper.h"
#include "common/log.h"
#include "system/windows_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace pexolan::capture {

namespace {

using namespace std::chrono_literals;
constexpr int kMaxGdiFailures = 4;  // the fifth in a row ends the grabber

// Holds a monitor or a window, not both. Neither being set means the source was not found or was
// dropped after a failure, and the capture loop must acquire it again.
struct HeldSource {
  std::optional<win::Hmonitor> monitor;
  std::optional<win::Hwnd> window;
  std::shared_ptr<void> window_hold;  // what grabbing the window frame after frame needs
  bool held() const { return monitor || window; }
};

// Looks the source up in the current list of windows or monitors. A failed listing, an unknown
// window or an index past the end gives an empty result, not an error.
HeldSource acquire_source(win::Machine& machine, const GdiSource& source) {
  HeldSource held;
  if (source.window) {
    auto windows = win::grab::windows(machine);
    if (!windows) return held;
    // The source id carries the window handle as decimal text, so handles are compared in that
    // form.
    for (win::Hwnd w : *windows)
      if (std::to_string(win::handle_value(w)) == source.window_text) {
        held.window = w;
        held.window_hold = win::grab::hold_window(machine, w);
        break;
      }
  } else {
    auto monitors = win::grab::monitors(machine);
    if (monitors && source.monitor_index < monitors->size()) held.monitor = (*monitors)[source.monitor_index];
  }
  return held;
}

void send_notice(FrameSender& sender, std::string_view reason) {
  sender.send(FrameChannelMessage::text(fallback_notice_text(reason)));
}

}  // namespace

// Takes the part between the first and second colon: "window:1234:0" gives window text "1234", and
// "screen:1:0" gives monitor index 1. With no colon, or a number that cannot be read, it falls
// back to monitor 0.
GdiSource read_gdi_source(std::string_view source_id) {
  GdiSource source;
  const auto colon = source_id.find(':');
  std::string_view value = "0";
  if (colon != std::string_view::npos) {
    value = source_id.substr(colon + 1);
    value = value.substr(0, value.find(':'));
  }
  if (source_id.size() >= 7 && source_id.starts_with("window:")) {
    source.window = true;
    source.window_text = std::string(value);
    return source;
  }
  auto number = parse_source_number(value);
  source.monitor_index = number ? *number : 0;
  return source;
}

// Blends the pointer into an RGBA image whose top-left pixel lies at the given desktop origin. Any
// missing piece, such as a hidden cursor or a failed query, leaves the image unchanged.
void draw_pointer_into_image(win::Machine& machine, win::Image& image, std::int32_t origin_x, std::int32_t origin_y) {
  auto cursor = win::get_cursor_info(machine);
  if (!cursor || (cursor->flags & win::kCursorShowing) == 0 || cursor->cursor_handle == 0) return;
  auto icon = win::get_icon_info(cursor->cursor_handle);
  if (!icon) return;
  // Moves from desktop to image coordinates and back by the hot spot. A pointer at x 2000 with an
  // origin of 1920 and a hot spot of 4 starts at column 76.
  const std::int32_t x = cursor->position.x - origin_x - icon->hot_spot.x;
  const std::int32_t y = cursor->position.y - origin_y - icon->hot_spot.y;
  // An early exit before the cursor is drawn; the exact clipping at the image edges is done per
  // pixel below.
  if (!(x > -32 && x < image.width && y > -32 && y < image.height)) return;
  auto dib = win::draw_cursor_bgra(cursor->cursor_handle);
  if (!dib) return;
  for (std::int32_t row = 0; row < win::kCursorPictureSize; ++row)
    for (std::int32_t col = 0; col < win::kCursorPictureSize; ++col) {
      const std::int32_t tx = x + col, ty = y + row;
      if (tx < 0 || ty < 0 || tx >= image.width || ty >= image.height) continue;
      const std::uint8_t* s = dib->data() + (static_cast<std::size_t>(row) * win::kCursorPictureSize + col) * 4;
      float weight = 0.0f;
      // Pixels with alpha blend by it. A coloured pixel with zero alpha is taken as opaque, so a
      // cursor picture without alpha data still shows; black with zero alpha is treated as
      // transparent.
      if (s[3] != 0) {
        weight = static_cast<float>(s[3]) / 255.0f;
      } else if (s[0] != 0 || s[1] != 0 || s[2] != 0) {
        weight = 1.0f;
      } else {
        continue;
      }
      std::uint8_t* t = image.rgba.data() + (static_cast<std::size_t>(ty) * image.width + tx) * 4;
      // The cursor picture is BGRA and the image RGBA, so red and blue change places.
      const std::uint8_t source_rgb[3] = {s[2], s[1], s[0]};
      for (int c = 0; c < 3; ++c) {
        // Weighted mean of image and cursor: 100 under 200 at alpha 128 (weight 0.502) gives 150.
        const float v = static_cast<float>(t[c]) * (1.0f - weight) + static_cast<float>(source_rgb[c]) * weight;
        t[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
      t[3] = 255;
    }
}

// Blocks its thread until the session stops or the source is given up. Taking the session by value
// keeps it alive for the references used throughout the loop.
void run_gdi_capture(CaptureSessionTable& table, SharedSession session, FrameSender sender) {
  // Asks for 1 ms timer steps for as long as the function runs; the usual Windows step of about
  // 15.6 ms is too coarse for the frame waits below.
  const win::TimerResolution resolution(1);
  CaptureSessionState& start = *session;
  win::Machine& machine = *start.machine;
  const win::MonotonicClock& clock = *start.clock;
  const GdiSource source = read_gdi_source(start.source_id);
  HeldSource held = acquire_source(machine, source);
  auto last_acquire = clock.now();
  int failures = 0;
  auto grace_until = clock.now();
  bool paused = false;
  std::vector<std::uint8_t> resized;
  const std::shared_ptr<FramePool> frames = FramePool::make();

  auto jpeg = create_jpeg_encoder(start.settings.jpeg_quality);
  if (!jpeg) {
    log_line(LogLevel::Error, "capture.jpeg",
                          fmt::format("session={} initialization failed error={}", start.session_id,
                                      jpeg.error().text()));
    send_notice(sender, "capture_error");
    start.stop();
    return;
  }
  jpeg->use_buffers(frames);
  LoadController load = load_controller_for(*start.feedback);
  const auto elapsed_us = [&] { return micros_since(start.session_start, clock.now()); };

  while (start.is_running()) {
    const auto frame_start = clock.now();
    const std::uint32_t rate = std::max<std::uint32_t>(15, start.feedback->effective_fps.load());
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    // Waits out what is left of the period: at 15 fps (66.7 ms), a turn that took 20 ms waits
    // about 46.7 ms. A turn that overran does not wait, and the lost time is not made up.
    auto frame_sleep = [&] {
      const auto spent = clock.now() - frame_start;
      if (spent < period) (void)start.wait_while_running(period - spent);
    };

    // A thread can grab only the desktop it is attached to, so it polls every 250 ms while another
    // one has the input. Clearing the failures keeps a long switch from ending the grabber, and
    // the flag limits the log to one line per pause.
    if (!system::is_thread_on_input_desktop(machine)) {
      if (!paused) {
        log_line(LogLevel::Info, "capture.recovery",
                              fmt::format("session={} gdi paused for desktop switch", start.session_id));
      }
      paused = true;
      failures = 0;
      (void)start.wait_while_running(250ms);
      continue;
    }
    if (paused) {
      log_line(LogLevel::Info, "capture.recovery",
                            fmt::format("session={} gdi desktop returned; reacquiring source", start.session_id));
      // Handles from before the switch are dropped. Setting the last lookup 501 ms back gets past
      // the 500 ms limit below, so the source is looked up in this same turn.
      held = {};
      last_acquire = clock.now() - 501ms;
      grace_until = clock.now() + 3s;
      paused = false;
    }
    // For 3 seconds after a desktop return each turn starts from zero, so the count cannot climb
    // to the limit.
    if (clock.now() < grace_until) failures = 0;

    if (source.window) {
      // An error here means the window is gone and ends the grabber; a minimized window is merely
      // waited for, without counting as a failure.
      const auto minimized = is_minimized_window_source(machine, start.source_id);
      if (!minimized) {
        publish_capture_fallback(table, start, "window_closed");
        return;
      }
      if (*minimized) {
        failures = 0;
        (void)start.wait_while_running(250ms);
        continue;
      }
      // Asks again through the held handle. An error in this query is passed over, and the grab
      // below shows whether the window still works.
      if (held.window) {
        auto iconic = win::grab::window_is_minimized(machine, *held.window);
        if (iconic && *iconic) {
          failures = 0;
          (void)start.wait_while_running(250ms);
          continue;
        }
      }
    }

    if (!held.held()) {
      // Limits lookups to one per 500 ms, since each lists all the windows or monitors.
      if (clock.now() - last_acquire > 500ms) {
        last_acquire = clock.now();
        held = acquire_source(machine, source);
      }
      if (!held.held()) {
        // A turn without a source counts towards the same limit as a failed grab.
        ++failures;
        if (failures > kMaxGdiFailures) {
          const char* reason = source.window ? "window_not_found" : "monitor_not_found";
          log_line(LogLevel::Error, "capture.source",
                                fmt::format("session={} source={} backend=gdi reason={}", start.session_id,
                                            start.source_id, reason));
          send_notice(sender, reason);
          return;
        }
        frame_sleep();
        continue;
      }
    }

    std::int32_t origin_x = 0, origin_y = 0;
    // Starts as an error because a result needs a value; one of the two branches below always
    // replaces it.
    win::WinResult<win::Image> image = win::win_error(win::kErrorInvalidWindowHandle);
    if (held.monitor) {
      // The origin serves just to place the pointer, so a failed query leaves it at 0,0 and the
      // grab goes on.
      if (auto rect = win::grab::monitor_rect(machine, *held.monitor)) origin_x = rect->left, origin_y = rect->top;
      image = win::grab::monitor_image(machine, *held.monitor);
    } else {
      if (auto rect = win::grab::window_bounds(machine, *held.window)) origin_x = rect->left, origin_y = rect->top;
      image = win::grab::window_image(machine, *held.window);
    }
    if (!image) {
      ++failures;
      log_line(LogLevel::Warn, "capture.source",
                            fmt::format("session={} source={} backend=gdi attempt={}/5 error={}", start.session_id,
                                        start.source_id, failures, image.error().text()));
      if (failures > kMaxGdiFailures) {
        send_notice(sender, "capture_error");
        return;
      }
      // Drops the source so that a later turn looks it up afresh instead of grabbing through a
      // stale handle.
      held = {};
      frame_sleep();
      continue;
    }
    failures = 0;

    // While remote control is active the pointer is left out of the picture; pointer_in_video
    // publishes which of the two applies.
    if (start.settings.capture_mouse) {
      const bool remote = remote_control::remote_control_active_flag().load();
      start.stats->pointer_in_video.store(!remote);
      if (!remote) draw_pointer_into_image(machine, *image, origin_x, origin_y);
    } else {
      start.stats->pointer_in_video.store(false);
    }

    const auto w = static_cast<std::uint32_t>(image->width), h = static_cast<std::uint32_t>(image->height);
    std::uint32_t ow = 0, oh = 0;
    frame_output_size(w, h, start.feedback->requested_width.load(), start.feedback->requested_height.load(),
                      start.feedback->load_level.load(), ow, oh);
    const std::uint8_t* pixels = image->rgba.data();
    std::uint32_t ew = w, eh = h;
    // Skipped when the size already matches. If the resize fails, the full-size picture is encoded
    // instead, so ew and eh must describe whichever buffer is used.
    if ((ow != w || oh != h) &&
        resize_rgba(image->rgba.data(), w, h, std::size_t{w} * 4, resized, ow, oh, ResizeFilter::Bilinear)) {
      pixels = resized.data();
      ew = ow;
      eh = oh;
    }
    auto encoded = encode_jpeg_frame(*jpeg, pixels, ew, eh, std::size_t{ew} * 4);
    if (!encoded) {
      // Encoding failures have their own counter and do not add to the grab failures, so they do
      // not end the grabber.
      const std::uint64_t count = start.stats->jpeg_errors.fetch_add(1) + 1;
      if (is_power_of_two(count)) {
        log_line(LogLevel::Error, "capture.jpeg",
                              fmt::format("session={} backend=gdi failures={} output={}x{} error={}", start.session_id,
                                          count, ew, eh, encoded.error().text()));
      }
    } else {
      log_encoder_change(*start.stats, start.session_id, EncoderKind::Jpeg, ew, eh, rate, elapsed_us() / 1000);
      start.feedback->output_width.store(ew);
      start.feedback->output_height.store(eh);
      start.stats->images.fetch_add(1);
      auto frame = frames->share(std::move(*encoded));
      (void)submit_session_frame(start, frame, elapsed_us(), sender);
      // Covers the whole turn from grab to submit but not the sleep, so the load controller sees
      // work and not idle time.
      const std::uint64_t processing = micros_since(frame_start, clock.now());
      start.stats->processing_us.fetch_add(processing);
      observe_frame_load(load, *start.feedback, start.feedback->elapsed_ms(), processing);
    }
    frame_sleep();
  }
}

}  // namespace pexolan::capture
