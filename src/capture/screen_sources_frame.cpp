/*
 * Turns captured textures into sent H.264 packets or JPEGs. A frame enters through
 * handle_captured_frame, which either parks a GPU copy of it or passes it to take_frame for
 * sizing, GPU scaling and hardware encoding, with encode_as_jpeg as the way out when hardware
 * encoding is off or gives up. Between captures the caller drives send_held_frame for a parked
 * frame and refresh_still_frame for the last accepted hardware picture. The three share one
 * FrameHandler without a lock of its own, so their calls must not overlap. Once this code clears
 * the session's hardware_encode_allowed, it does not set it again.
 */
#include "capture/screen_sources_frame.h"

#include "capture/screen_sources_resize.h"
#include "platform/win/machine/clock.h"
#include "common/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace pexolan::capture {

namespace {

using Clock = std::chrono::steady_clock;
// Two timeouts in a row rebuild the encoders; the third moves the session to JPEG. One successful
// encode clears the count.
constexpr std::uint8_t kMaxConsecutiveTimeouts = 2;
// The third failed readback in a row makes encode_as_jpeg return an error instead of silently
// skipping the frame.
constexpr std::uint8_t kReadbackFailuresToGiveUp = 3;

std::uint64_t us_between(Clock::time_point from, Clock::time_point to) { return micros_since(from, to); }

// The search is case-sensitive, so the upper-case form needs its own test. A match decides whether
// take_frame rebuilds the encoders or gives hardware up.
bool is_timeout_text(std::string_view text) {
  return text.find("timeout") != std::string_view::npos || text.find("WAIT_TIMEOUT") != std::string_view::npos;
}

// Steps the deadline from the schedule, not from the frame's arrival, so small delays do not add
// up. After a long gap it restarts from the arrival instead of letting a burst catch up. With a 20
// ms interval and a deadline of 100, a frame at 105 gives 120; one at 145 is past 140 and gives
// 165.
void update_deadline(FrameHandler& h, Clock::time_point entry) {
  h.next_deadline += h.interval;
  if (entry >= h.next_deadline + h.interval) h.next_deadline = entry + h.interval;
}

// Whether the pacer can take another frame: false when its lock is poisoned or it
// already holds two.
bool pacer_has_room(CapturePacer& pacer) {
  std::size_t queued = 0;
  if (!pacer.with_state([&](CapturePacerState& s) { queued = s.queue.size(); })) return false;
  return queued < kPacerQueueLimit;
}

// Copies the encoded texture into the retained one for still refreshes; false when
// a new retained texture cannot be made.
bool retain_texture(FrameHandler& h, win::Device& device, win::DeviceContext& context, const win::Texture2D& texture,
                    std::uint32_t w, std::uint32_t hgt) {
  // The texture is reused from frame to frame while the size stays the same, so a steady stream
  // allocates once.
  if (!h.retained || h.retained->desc().width != w || h.retained->desc().height != hgt) {
    win::TextureDesc desc;
    desc.width = w;
    desc.height = hgt;
    desc.format = texture.desc().format;
    auto made = device.create_texture_2d(desc);
    if (!made) {
      // The old texture goes too, so no picture of a former size stays behind; the caller answers
      // false with a refresh budget of zero.
      h.retained.reset();
      return false;
    }
    h.retained = *made;
  }
  context.copy_resource(*h.retained, texture);
  h.retained_width = w;
  h.retained_height = hgt;
  return true;
}

// Whether a frame at `at` comes before the next due time (with the early tolerance
// hardware encoding gets).
bool before_deadline(const FrameHandler& h, Clock::time_point at) {
  // A quarter of the interval, at most 2 ms. At 60 fps a quarter is about 4.2 ms, so 2 ms applies:
  // with a deadline at 100 ms, a frame at 98 passes and one at 97 is held. JPEG frames get no
  // tolerance.
  const auto tolerance = h.session->hardware_encode_allowed.load()
                             ? std::min<Clock::duration>(h.interval / 4, std::chrono::milliseconds(2))
                             : Clock::duration::zero();
  return at + tolerance < h.next_deadline;
}

// Keeps a copy of a frame the pacing turned away, in place of any older one. The
// frame may be the held one itself (a held frame turned away again).
void hold_frame(FrameHandler& h, win::Device& device, win::DeviceContext& context, const win::Texture2D& texture,
                std::uint32_t w, std::uint32_t hgt) {
  // An empty frame must not replace a usable one held earlier, so the held state stays untouched.
  if (w == 0 || hgt == 0) return;
  // When the held texture itself comes back there is nothing to copy; just the size and the flag,
  // which take_frame cleared, are set again.
  if (&texture != h.held.get()) {
    win::TextureDesc desc = texture.desc();
    // The copy keeps the source's size and format but is a plain GPU texture, without the CPU
    // access or special flags the source may carry.
    desc.usage = win::Usage::Default;
    desc.cpu_access_flags = 0;
    desc.misc_flags = 0;
    // Compared after those fields are normalized; otherwise a source with such flags would never
    // match and each held frame would allocate anew.
    if (!h.held || !(h.held->desc() == desc)) {
      h.held.reset();
      auto made = device.create_texture_2d(desc);
      if (!made) {
        // Without a texture there is nothing to send later, so the flag must not claim there is.
        h.holding = false;
        return;
      }
      h.held = *made;
    }
    context.copy_resource(*h.held, texture);
  }
  h.held_width = w;
  h.held_height = hgt;
  h.holding = true;
}

// Declared early because both public entry points call it. The texture may be h.held itself, so
// the caller must keep an owner of it for the whole call. An ok result does not mean the frame was
// sent: it may have been held again or skipped.
Result<void> take_frame(FrameHandler& h, win::Device& device, win::DeviceContext& context, win::Texture2D& texture,
                        std::uint32_t w, std::uint32_t hgt, Clock::time_point entry);

Result<void> encode_as_jpeg(FrameHandler& h, win::Device& device, win::DeviceContext& context,
                            const win::Texture2D& frame, std::uint32_t w, std::uint32_t hgt, bool scaled,
                            Clock::time_point entry);

}  // namespace

// Subtracting one and masking clears the lowest set bit: 8 & 7 is 0, 6 & 5 is 4. Failure counters
// use it to thin their log lines to the 1st, 2nd, 4th, 8th failure and so on.
bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

FrameHandler::TimePoint FrameHandler::now() const { return session->clock->now(); }
// Counted from the session start on the session's clock, the same origin take_frame uses for its
// packet timestamps.
std::uint64_t FrameHandler::elapsed_us() const { return micros_since(session->session_start, now()); }

HardwareEncoders make_hardware_encoders(const SharedSession& session, const std::shared_ptr<FramePool>& frames) {
  HardwareEncoders encoders;
  // An aliasing pointer: it points at the counter inside the session and shares ownership of the
  // whole session, so the counter outlives the encoders. Encoders rebuilt after a timeout go on
  // numbering where the old ones stopped.
  encoders.sequence = std::shared_ptr<std::atomic<std::uint32_t>>(session, &session->packet_sequence);
  if (session->wishes.nvenc_requested) encoders.nvenc.emplace(encoders.sequence);
  if (encoders.nvenc) encoders.nvenc->use_buffers(frames);
  encoders.windows.use_buffers(frames);
  encoders.windows_allowed = session->wishes.mf_requested;
  return encoders;
}

void drop_windows_encoder(HardwareEncoders& encoders) { encoders.windows.reset(); }

// Does nothing when the encoders are already gone, which lets encode_as_jpeg call it for every
// frame.
void drop_hardware_encoders(std::optional<HardwareEncoders>& encoders) {
  if (!encoders) return;
  if (encoders->nvenc) encoders->nvenc->reset();
  drop_windows_encoder(*encoders);
  encoders.reset();
}

// Fits the source inside the requested size with one ratio for both sides, then shrinks by the
// load level's percentage. 1920x1200 with 1280x720 requested gives ratios of 0.667 and 0.6; the
// smaller wins, for 1152x720. The cap of 1.0 prevents enlarging, and a zero in either requested
// side means no request.
void frame_output_size(std::uint32_t w, std::uint32_t h, std::uint32_t rw, std::uint32_t rh, std::uint8_t level,
                       std::uint32_t& out_w, std::uint32_t& out_h) {
  std::uint32_t fw = w, fh = h;
  if (rw != 0 && rh != 0) {
    const double ratio = std::min({static_cast<double>(rw) / w, static_cast<double>(rh) / h, 1.0});
    fw = round_dimension(w * ratio);
    fh = round_dimension(h * ratio);
  }
  const std::uint32_t percent = resolution_percent_for_level(level);
  out_w = scale_for_level(fw, percent);
  out_h = scale_for_level(fh, percent);
}

// Fits again with a single ratio, because the two output sides were rounded separately and may no
// longer match the source's shape exactly.
void gpu_scale_target(std::uint32_t w, std::uint32_t h, std::uint32_t out_w, std::uint32_t out_h, bool even,
                      std::uint32_t& tw, std::uint32_t& th) {
  const double ratio = std::min({static_cast<double>(out_w) / w, static_cast<double>(out_h) / h, 1.0});
  tw = round_dimension(w * ratio);
  th = round_dimension(h * ratio);
  // H.264 video with 4:2:0 chroma needs even sides, so an odd one loses a pixel: 853 becomes 852.
  // A side below 2 would become zero, so then neither is touched.
  if (even && tw >= 2 && th >= 2) {
    tw &= ~1u;
    th &= ~1u;
  }
}

Result<FrameHandler> create_frame_handler(const CaptureThreadContext& context, std::uint32_t frame_rate,
                                          std::uint8_t jpeg_quality) {
  context.session->stats->capture_backend.store(kBackendWgc);
  FrameHandler h;
  h.session = context.session;
  h.sender = context.frame_sender;
  // A starting value between about 66.7 ms (15 fps) and 8.3 ms (120 fps); handle_captured_frame
  // recomputes it from the feedback for each frame.
  h.interval = std::chrono::nanoseconds(1'000'000'000 / std::clamp<std::uint32_t>(frame_rate, 15, 120));
  // Due at once, so the first frame is not held back. The session must be set before this, since
  // now() reads its clock.
  h.next_deadline = h.now();
  h.encoders = make_hardware_encoders(h.session, h.frames);
  h.load = load_controller_for(*h.session->feedback);
  auto jpeg = create_jpeg_encoder(jpeg_quality);
  // The JPEG encoder is required even when hardware encoding is wanted, as it is what every
  // hardware failure falls back to. Hardware encoder trouble, by contrast, shows up only when a
  // frame is encoded.
  if (!jpeg) return jpeg.error();
  h.jpeg.emplace(std::move(*jpeg));
  h.jpeg->use_buffers(h.frames);
  return h;
}

// Tries NVENC, then the Windows encoder, within the same call, so a frame that NVENC fails on can
// still go out as H.264. last_kind changes on success alone and names the encoder of the latest
// packet.
Result<FrameBytes> encode_with_hardware(HardwareEncoders& encoders, win::Device& device, win::Texture2D& texture,
                                        std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
                                        std::uint32_t bitrate, std::uint64_t timestamp_us, bool force_keyframe) {
  if (encoders.nvenc) {
    auto packet = encode_with_nvenc(*encoders.nvenc, device, texture, width, height, frame_rate, bitrate, timestamp_us,
                                    force_keyframe);
    if (packet) {
      encoders.last_kind = EncoderKind::Nvenc;
      return packet;
    }
    // One failure of any kind retires NVENC until the encoder set is made anew. With the Windows
    // encoder allowed, an NVENC timeout therefore ends here and does not reach the timeout
    // handling in take_frame unless the second encoder times out as well.
    encoders.nvenc->reset();
    encoders.nvenc.reset();
    log_line(LogLevel::Warn, "capture.hardware",
                          fmt::format("NVENC unavailable; trying Windows hardware encoder: {}", packet.error().text()));
    // With no second encoder the NVENC error itself goes back, so the caller can still recognize a
    // timeout in its text.
    if (!encoders.windows_allowed) return packet.error();
  }
  if (encoders.windows_allowed) {
    auto packet = encode_with_windows_hardware(encoders.windows, device, texture, width, height, frame_rate, bitrate,
                                               timestamp_us, force_keyframe, *encoders.sequence);
    if (packet) encoders.last_kind = EncoderKind::MediaFoundation;
    return packet;
  }
  return fail("Hardware encoding is disabled");
}

Result<void> handle_captured_frame(FrameHandler& h, win::Device& device, win::DeviceContext& context,
                                   win::Texture2D& texture, std::uint32_t w, std::uint32_t hgt) {
  const Clock::time_point entry = h.now();
  // Read for every frame because the effective rate can change during the session. The floor of 15
  // also keeps the division below from meeting a zero.
  const std::uint32_t fps = std::max<std::uint32_t>(15, h.session->feedback->effective_fps.load());
  h.interval = std::chrono::nanoseconds(1'000'000'000 / fps);
  h.session->stats->callbacks.fetch_add(1);

  // A frame that comes early is parked and leaves the deadline where it is. A later early frame
  // replaces it, so at most one waits.
  if (before_deadline(h, entry)) {
    h.session->stats->gated.fetch_add(1);
    hold_frame(h, device, context, texture, w, hgt);
    return ok();
  }
  return take_frame(h, device, context, texture, w, hgt, entry);
}

Result<bool> send_held_frame(FrameHandler& h, win::Device& device, win::DeviceContext& context) {
  if (!h.holding || !h.held) return false;
  // A stopped session drops the held frame, which also ends the backend's repeated calls.
  if (!h.session->is_running()) {
    h.holding = false;
    return false;
  }
  const Clock::time_point entry = h.now();
  if (before_deadline(h, entry)) return true;
  // A busy pacer would turn it away again: wait for room rather than count it twice.
  if (h.session->hardware_encode_allowed.load() && !h.session->legacy_pacing && !pacer_has_room(*h.session->pacer))
    return true;
  // This extra owner keeps the texture alive while take_frame works on a reference to it, whatever
  // happens to h.held meanwhile.
  const std::shared_ptr<win::Texture2D> held = h.held;
  if (auto taken = take_frame(h, device, context, *held, h.held_width, h.held_height, entry); !taken)
    return taken.error();
  // Normally false, as take_frame clears the flag. It is true when the pacer filled up after the
  // check above and the frame was held once more.
  return h.holding;
}

namespace {

// A frame past the pacing gate: sized, scaled, encoded and sent.
Result<void> take_frame(FrameHandler& h, win::Device& device, win::DeviceContext& context, win::Texture2D& texture,
                        std::uint32_t w, std::uint32_t hgt, Clock::time_point entry) {
  if (w == 0 || hgt == 0) return ok();
  // This frame is newer than any held one (or is the held one).
  h.holding = false;
  const bool hardware = h.session->hardware_encode_allowed.load();
  const std::uint32_t fps = std::max<std::uint32_t>(15, h.session->feedback->effective_fps.load());

  // Stored in the handler and not in locals because encode_as_jpeg reads the same size to decide
  // on its CPU resize.
  frame_output_size(w, hgt, h.session->feedback->requested_width.load(), h.session->feedback->requested_height.load(),
                    h.session->feedback->load_level.load(), h.output_width, h.output_height);

  win::Texture2D* frame = &texture;
  std::uint32_t fw = w, fh = hgt;
  bool scaled = false;
  std::shared_ptr<win::Texture2D> scaled_texture;
  // A single GPU scaling failure is remembered for the handler's lifetime, so later frames do not
  // repeat the attempt. A source that already fits skips scaling.
  if (!h.gpu_scaling_failed && (w > h.output_width || hgt > h.output_height)) {
    std::uint32_t tw = 0, th = 0;
    gpu_scale_target(w, hgt, h.output_width, h.output_height, hardware, tw, th);
    auto result = downscale_on_gpu(h.scaler, device, context, texture, tw, th);
    if (result) {
      // Owns the scaler's result to the end of the function; `frame` is just a raw pointer to it.
      scaled_texture = *result;
      frame = scaled_texture.get();
      fw = tw;
      fh = th;
      scaled = true;
    } else {
      log_line(LogLevel::Warn, "capture.scaling",
                            fmt::format("session={} GPU downscaling failed; fallback=CPU resize error={}",
                                        h.session->session_id, win::hresult_text(result.error().hr)));
      h.gpu_scaling_failed = true;
    }
  }

  if (h.session->hardware_encode_allowed.load()) {
    // The hardware path has no CPU resize, so a frame still too large after failed GPU scaling can
    // only go out as JPEG. Exchanging the flag makes the log line and the fallback count happen
    // once.
    if (!scaled && (fw > h.output_width || fh > h.output_height)) {
      if (h.session->hardware_encode_allowed.exchange(false)) {
        log_line(LogLevel::Warn, "capture.hardware",
                              fmt::format("session={} native H264 disabled: GPU scaling unavailable for source "
                                          "bounds; fallback=libjpeg-turbo/JPEG",
                                          h.session->session_id));
        h.session->stats->nvenc_fallbacks.fetch_add(1);
      }
      return encode_as_jpeg(h, device, context, *frame, fw, fh, scaled, entry);
    }
    // Checked before encoding: later H.264 pictures may build on an encoded one, so a full queue
    // is better met before the encoder has advanced. The unscaled source is held, letting the next
    // attempt apply the size and load level of that moment.
    if (!h.session->legacy_pacing && !pacer_has_room(*h.session->pacer)) {
      h.session->stats->gated.fetch_add(1);
      hold_frame(h, device, context, texture, w, hgt);
      return ok();
    }
    const Clock::time_point start = h.now();
    const std::uint64_t timestamp = micros_since(h.session->session_start, start);
    // Starts as an error, so a missing encoder set takes the same path to JPEG as a failed encode.
    Result<FrameBytes> packet = fail("Native encoder was retired");
    if (h.encoders) {
      // Reading the request also clears it, so one request forces one keyframe. The timeout and
      // rejection branches below raise it again, because their packet never went out.
      const bool keyframe = h.session->refresh_requested.exchange(false);
      packet = encode_with_hardware(*h.encoders, device, *frame, fw, fh, fps, h.session->encoder_bitrate.load(), timestamp,
                                    keyframe);
    }
    h.session->stats->nvenc_us.fetch_add(us_between(start, h.now()));
    const std::uint64_t attempt_ms = us_between(start, h.now()) / 1000;
    if (!packet) {
      const std::string error = packet.error().text();
      // Rebuilds the encoders and skips this frame. The deadline stays unmoved, so the next frame
      // can try at once, and it is asked to be a keyframe because a new encoder shares no earlier
      // pictures with the receiver. Clearing the retained picture and the budget stops still
      // refreshes until a frame is accepted again.
      if (is_timeout_text(error) && h.consecutive_timeouts < kMaxConsecutiveTimeouts) {
        ++h.consecutive_timeouts;
        drop_hardware_encoders(h.encoders);
        h.encoders = make_hardware_encoders(h.session, h.frames);
        h.session->refresh_requested.store(true);
        h.retained.reset();
        h.budget = 0;
        log_line(LogLevel::Warn, "capture.hardware",
                              fmt::format("session={} transient hardware encode timeout ({}/3) output={}x{} fps={} "
                                          "attempt_ms={} retrying_hw error={}",
                                          h.session->session_id, h.consecutive_timeouts, fw, fh, fps, attempt_ms, error));
        return ok();
      }
      // Any other error, or a third timeout in a row, ends hardware encoding. The frame in hand is
      // not lost: it continues as a JPEG below.
      h.session->hardware_encode_allowed.store(false);
      h.session->stats->nvenc_fallbacks.fetch_add(1);
      drop_hardware_encoders(h.encoders);
      h.retained.reset();
      h.budget = 0;
      log_line(LogLevel::Warn, "capture.hardware",
                            fmt::format("session={} hardware encode/init failed output={}x{} fps={} attempt_ms={} "
                                        "elapsed_ms={} fallback=libjpeg-turbo/JPEG error={}",
                                        h.session->session_id, fw, fh, fps, attempt_ms, h.elapsed_us() / 1000, error));
      return encode_as_jpeg(h, device, context, *frame, fw, fh, scaled, entry);
    }
    h.consecutive_timeouts = 0;
    log_encoder_change(*h.session->stats, h.session->session_id, h.encoders->last_kind, fw, fh, fps, h.elapsed_us() / 1000);
    // The deadline moves after a successful encode, and from the arrival time, so the encoding
    // time does not stretch the frame period.
    update_deadline(h, entry);
    h.session->feedback->output_width.store(fw);
    h.session->feedback->output_height.store(fh);
    h.session->stats->images.fetch_add(1);
    h.session->stats->nvenc_images.fetch_add(1);
    if (scaled) h.session->stats->gpu_scaled_images.fetch_add(1);
    auto shared = h.frames->share(std::move(*packet));
    const bool accepted = submit_session_frame(*h.session, shared, h.elapsed_us(), h.sender);
    // An accepted picture is retained and earns a fresh refresh budget. A refused one leaves the
    // encoder ahead of the receiver, so the next packet has to be a keyframe.
    if (accepted) {
      h.last_hardware_encode = entry;
      h.budget = retain_texture(h, device, context, *frame, fw, fh) ? kStillRefreshBudget : 0;
    } else {
      h.session->refresh_requested.store(true);
      h.budget = 0;
    }
    const std::uint64_t processing = us_between(entry, h.now());
    h.session->stats->processing_us.fetch_add(processing);
    observe_frame_load(h.load, *h.session->feedback, h.session->feedback->elapsed_ms(), processing);
    return ok();
  }
  return encode_as_jpeg(h, device, context, *frame, fw, fh, scaled, entry);
}

// Reads the frame back to memory, shrinks it on the CPU if the GPU did not, and sends a JPEG. The
// size passed in is that of `frame`, which may already be scaled. An encoding failure is only
// counted and logged; repeated readback failure is what returns an error.
Result<void> encode_as_jpeg(FrameHandler& h, win::Device& device, win::DeviceContext& context,
                            const win::Texture2D& frame, std::uint32_t w, std::uint32_t hgt, bool scaled,
                            Clock::time_point entry) {
  drop_hardware_encoders(h.encoders);
  auto mapping = map_frame_for_readback(h.staging, device, context, frame);
  if (!mapping) {
    const std::string error = win::hresult_text(mapping.error().hr);
    // fetch_add returns the old value, so adding one gives this failure's own number.
    const std::uint64_t failures = h.session->stats->readback_errors.fetch_add(1) + 1;
    if (is_power_of_two(failures)) {
      log_line(LogLevel::Warn, "capture.readback",
                            fmt::format("session={} failures={} legacy=false error={}", h.session->session_id, failures, error));
    }
    // Stops at 255 so that the 8-bit count cannot wrap to zero and hide a lasting failure.
    if (h.consecutive_readback_failures < 255) ++h.consecutive_readback_failures;
    if (h.consecutive_readback_failures >= kReadbackFailuresToGiveUp) {
      log_line(LogLevel::Warn, "capture.readback",
                            fmt::format("session={} reusable GPU readback failed three times; fallback=legacy "
                                        "readback error={}",
                                        h.session->session_id, error));
      return fail(error);
    }
    // A single failure skips the frame and leaves the deadline alone, so the next frame is tried
    // without an extra wait.
    return ok();
  }
  update_deadline(h, entry);
  // True mainly when GPU scaling failed, since a GPU-scaled frame already fits the output size.
  const bool resize = h.output_width != 0 && h.output_height != 0 && (w > h.output_width || hgt > h.output_height);
  const PackedRows rows = pack_mapped_rows(*mapping, h.row_buffer, w, hgt, resize);
  // Measured from the frame's arrival, so it also contains any GPU scaling or failed hardware
  // attempt before the readback.
  h.session->stats->readback_us.fetch_add(us_between(entry, h.now()));
  const Clock::time_point resize_start = h.now();

  const std::uint8_t* pixels = rows.pixels;
  std::size_t stride = rows.stride;
  std::uint32_t jw = w, jh = hgt;
  if (resize) {
    std::uint32_t tw = 0, th = 0;
    fit_within(w, hgt, h.output_width, h.output_height, tw, th);
    if (tw != h.resize_width || th != h.resize_height) h.resize_destination.clear();
    // If the resize fails, pixels, stride and size keep their unscaled values and the JPEG goes
    // out at the larger size. On success the rows are packed, so the stride is the width times 4
    // bytes.
    if (resize_rgba(rows.pixels, w, hgt, rows.stride, h.resize_destination, tw, th, ResizeFilter::Box)) {
      h.resize_width = tw;
      h.resize_height = th;
      pixels = h.resize_destination.data();
      stride = std::size_t{tw} * 4;
      jw = tw;
      jh = th;
    }
  }
  h.consecutive_readback_failures = 0;
  h.session->stats->resize_us.fetch_add(us_between(resize_start, h.now()));

  const Clock::time_point jpeg_start = h.now();
  const std::uint32_t fps = std::max<std::uint32_t>(15, h.session->feedback->effective_fps.load());
  auto jpeg = encode_jpeg_frame(*h.jpeg, pixels, jw, jh, stride);
  if (!jpeg) {
    const std::uint64_t failures = h.session->stats->jpeg_errors.fetch_add(1) + 1;
    if (is_power_of_two(failures)) {
      log_line(LogLevel::Error, "capture.jpeg",
                            fmt::format("session={} failures={} output={}x{} error={}", h.session->session_id, failures, jw, jh,
                                        jpeg.error().text()));
    }
  } else {
    log_encoder_change(*h.session->stats, h.session->session_id, EncoderKind::Jpeg, jw, jh, fps, h.elapsed_us() / 1000);
    h.session->feedback->output_width.store(jw);
    h.session->feedback->output_height.store(jh);
    if (scaled) h.session->stats->gpu_scaled_images.fetch_add(1);
    h.session->stats->images.fetch_add(1);
    // The result of the submit is ignored because each JPEG stands alone: a refused one calls for
    // no keyframe, unlike an H.264 packet.
    auto shared = h.frames->share(std::move(*jpeg));
    (void)submit_session_frame(*h.session, shared, h.elapsed_us(), h.sender);
  }
  h.session->stats->jpeg_us.fetch_add(us_between(jpeg_start, h.now()));
  // The pixels may still lie in the mapped texture until here, so the unmap has to follow the
  // encode. That is why the JPEG failure above falls through instead of returning.
  mapping->context->unmap(*mapping->staging, 0);
  h.session->stats->staging_allocations.store(h.staging.staging_allocations);
  const std::uint64_t processing = us_between(entry, h.now());
  h.session->stats->processing_us.fetch_add(processing);
  observe_frame_load(h.load, *h.session->feedback, h.session->feedback->elapsed_ms(), processing);
  return ok();
}

}  // namespace

// Encodes the retained picture again while no new frames come. Every false return leaves the
// budget at zero, so refreshing resumes only after take_frame has another frame accepted.
bool refresh_still_frame(FrameHandler& h, win::Device& device) {
  if (h.budget == 0 || !h.session->hardware_encode_allowed.load() || !h.session->is_running() || !h.last_hardware_encode) {
    h.budget = 0;
    return false;
  }
  const Clock::time_point now = h.now();
  const auto since = now - *h.last_hardware_encode;
  // Too soon after the last encode, so the timer stays armed without spending budget. The full
  // budget of 8 thus takes at least 8 x 35 = 280 ms.
  if (since < std::chrono::milliseconds(35)) return true;
  if (!h.session->legacy_pacing && !pacer_has_room(*h.session->pacer)) {
    // A full pacer is waited out for up to 350 ms after the last encode; after that the refresh is
    // abandoned.
    if (since <= std::chrono::milliseconds(350)) return true;
    h.budget = 0;
    return false;
  }
  if (!h.retained || !h.encoders) {
    h.budget = 0;
    return false;
  }
  const std::uint32_t fps = std::max<std::uint32_t>(15, h.session->feedback->effective_fps.load());
  const bool keyframe = h.session->refresh_requested.exchange(false);
  auto packet = encode_with_hardware(*h.encoders, device, *h.retained, h.retained_width, h.retained_height, fps,
                                     h.session->encoder_bitrate.load(), h.elapsed_us(), keyframe);
  // Gives up the refreshes alone. The hardware flag stays as it is, and the next captured frame
  // decides between a retry and JPEG.
  if (!packet) {
    h.budget = 0;
    return false;
  }
  auto shared = h.frames->share(std::move(*packet));
  if (!submit_session_frame(*h.session, shared, h.elapsed_us(), h.sender)) {
    h.session->refresh_requested.store(true);
    h.budget = 0;
    return false;
  }
  h.session->stats->images.fetch_add(1);
  h.session->stats->nvenc_images.fetch_add(1);
  h.last_hardware_encode = h.now();
  // Taken before the decrement: with a budget of 1 this was the last refresh, so the result is
  // false and the budget drops to 0.
  const bool more = h.budget > 1;
  --h.budget;
  return more;
}

}  // namespace pexolan::capture
