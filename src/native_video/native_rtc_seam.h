// What the native video session uses of its neighbours, behind one seam: the capture
// sessions (subscription, frame channel, encoder-bitrate cell, keyframe requests) and
// remote control (the host's active flag, the native input entry point with its
// per-channel stale-event filter).
//
// Until the capture core and the input engine are part of this build, the functions
// here run on a small stand-in capture-session table and a replaceable input hook;
// at integration each body is pointed at the owner's function of the same name.
#pragma once

#include "common/broadcast.h"
#include "common/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::native_video::seam {

// One message of a capture session's frame channel: binary (a VideoFramePacket, a
// JPEG frame of the generic fallback, the pacer's one-byte tick) or text (control JSON).
struct FrameMessage {
  bool binary = true;
  std::vector<std::uint8_t> bytes;
  std::string text;
};

inline constexpr std::size_t kFrameChannelCapacity = 32;
inline constexpr std::uint32_t kInitialEncoderBitrate = 15000000;

struct CaptureFeedback {
  std::string feedback_token;
  std::atomic<std::uint32_t> effective_fps{0};
  std::atomic<std::uint32_t> output_width{0};
  std::atomic<std::uint32_t> output_height{0};
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

struct CaptureSubscription {
  broadcast::Receiver<FrameMessage> frames;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> refresh;
  std::shared_ptr<std::atomic<std::uint32_t>> capture_thread_id;
  std::shared_ptr<std::atomic<std::uint32_t>> encoder_bitrate;
  std::shared_ptr<CaptureFeedback> feedback;
};

// A capture session of the stand-in table: the sending side of its frame channel and
// the handles its subscribers share.
struct CaptureSession {
  CaptureSession(broadcast::Sender<FrameMessage> sender, bool hardware)
      : frames(std::move(sender)), hardware_encoding(hardware) {}
  broadcast::Sender<FrameMessage> frames;
  bool hardware_encoding = true;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> refresh = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> capture_thread_id = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> encoder_bitrate =
      std::make_shared<std::atomic<std::uint32_t>>(kInitialEncoderBitrate);
  std::shared_ptr<CaptureFeedback> feedback = std::make_shared<CaptureFeedback>();
  std::atomic<std::uint64_t> refresh_requests{0};
};

namespace detail {

struct StandInCapture {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<CaptureSession>, std::less<>> sessions;
  std::map<const std::atomic<bool>*, std::weak_ptr<CaptureSession>> by_refresh_flag;
};

inline StandInCapture& stand_in_capture() {
  static StandInCapture table;  // the process's capture-session table
  return table;
}

struct StandInInput {
  std::atomic<bool> remote_control_active{false};
  std::mutex mutex;
  std::function<void(const std::string&, const std::string&, const std::string&, bool, std::span<const std::uint8_t>)>
      handler;
};

inline StandInInput& stand_in_input() {
  static StandInInput input;  // the process-wide remote-control flag and input entry
  return input;
}

}  // namespace detail

// Starts a session in the stand-in table (replacing one of that id).
inline std::shared_ptr<CaptureSession> start_capture_session(const std::string& id, const std::string& token,
                                                             bool hardware_encoding = true) {
  auto [tx, rx] = broadcast::channel<FrameMessage>(kFrameChannelCapacity);
  (void)rx;  // subscribers take their own receivers
  auto session = std::make_shared<CaptureSession>(std::move(tx), hardware_encoding);
  session->feedback->feedback_token = token;
  auto& table = detail::stand_in_capture();
  std::lock_guard lock(table.mutex);
  table.sessions[id] = session;
  table.by_refresh_flag[session->refresh.get()] = session;
  return session;
}

// Stops a session: its running flag falls and its frame channel closes.
inline void stop_capture_session(const std::string& id) {
  std::shared_ptr<CaptureSession> session;
  auto& table = detail::stand_in_capture();
  {
    std::lock_guard lock(table.mutex);
    auto found = table.sessions.find(id);
    if (found == table.sessions.end()) return;
    session = found->second;
    table.sessions.erase(found);
  }
  session->running->store(false);
  { auto closing = std::move(session->frames); }  // the last sender gone: receivers see Closed
}

inline Result<CaptureSubscription> subscribe_capture_session(std::string_view session_id, std::string_view token) {
  auto& table = detail::stand_in_capture();
  std::lock_guard lock(table.mutex);
  auto found = table.sessions.find(session_id);
  if (found == table.sessions.end()) return fail("Capture session is no longer active");
  const CaptureSession& s = *found->second;
  if (s.feedback->feedback_token.empty() || s.feedback->feedback_token != token) {
    return fail("Capture feedback belongs to a different session generation");
  }
  if (!s.hardware_encoding) return fail("Native encoder is unavailable");
  return CaptureSubscription{s.frames.subscribe(), s.running, s.refresh, s.capture_thread_id, s.encoder_bitrate,
                             s.feedback};
}

// Sets the refresh flag; the capture thread (when there is one) re-encodes its last
// frame as a keyframe.
inline void request_capture_refresh(const std::shared_ptr<std::atomic<bool>>& refresh,
                                    const std::shared_ptr<std::atomic<std::uint32_t>>& capture_thread_id) {
  (void)capture_thread_id;
  refresh->store(true);
  auto& table = detail::stand_in_capture();
  std::lock_guard lock(table.mutex);
  auto found = table.by_refresh_flag.find(refresh.get());
  if (found == table.by_refresh_flag.end()) return;
  if (auto session = found->second.lock()) session->refresh_requests.fetch_add(1);
}

// The stale-event filter state of one remote-control data channel (owned by the input engine).
struct RemoteInputSequenceFilter {
  std::map<std::string, std::uint32_t> last_sequences;
};

inline bool remote_control_active() { return detail::stand_in_input().remote_control_active.load(); }
inline void set_remote_control_active(bool on) { detail::stand_in_input().remote_control_active.store(on); }

// Where the stand-in entry point hands frames (tests record them here).
inline void set_native_input_handler(
    std::function<void(const std::string&, const std::string&, const std::string&, bool, std::span<const std::uint8_t>)>
        handler) {
  auto& input = detail::stand_in_input();
  std::lock_guard lock(input.mutex);
  input.handler = std::move(handler);
}

// The native input entry point: parses, filters and applies one binary remote-input frame.
inline void handle_native_input_frame(const std::string& peer_id, const std::string& media_id,
                                      const std::string& session_id, bool datagram, RemoteInputSequenceFilter& filter,
                                      std::span<const std::uint8_t> bytes) {
  (void)filter;
  auto& input = detail::stand_in_input();
  std::lock_guard lock(input.mutex);
  if (input.handler) input.handler(peer_id, media_id, session_id, datagram, bytes);
}

}  // namespace pexolan::native_video::seam
