// Capture sessions: the process-wide session table, the session commands, the
// services other subsystems call on a running session, the two routines that put
// frames and notices on a session's frame channel, and the loopback video bridge.
#pragma once

#include "capture/video_load.h"
#include "capture/video_pacer.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pexolan::win {
class Machine;
class MonotonicClock;
}  // namespace pexolan::win

namespace pexolan::capture {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedU32 = std::shared_ptr<std::atomic<std::uint32_t>>;

class CaptureSessionTable;

inline constexpr std::string_view kDefaultSessionId = "default";
inline constexpr std::size_t kMaxSessionIdBytes = 100;
inline constexpr std::uint32_t kDefaultEncoderBitrate = 15'000'000;

// Thread messages of a Windows Graphics Capture thread.
inline constexpr std::uint32_t kWmCaptureApplyPointer = 0x8000 + 0x101;
inline constexpr std::uint32_t kWmCaptureArmRefresh = 0x8000 + 0x102;
inline constexpr std::uint32_t kWmCaptureRefreshNow = 0x8000 + 0x103;

// The stop/ended flag pair of one capture thread.
struct CaptureGeneration {
  std::atomic<bool> keep_running{true};
  std::atomic<bool> ended{false};
};

// What a started GPU capture thread leaves to its session.
struct CaptureBackendHandle {
  enum class Kind { Wgc, Dxgi };
  Kind kind = Kind::Wgc;
  SharedFlag stop;
  SharedFlag desired_pointer;  // Windows Graphics Capture only
  std::optional<std::thread> join_handle;
  SharedFlag finished;  // set by the thread as its last act; lets a watcher poll it
  std::uint32_t thread_id = 0;
  std::shared_ptr<CaptureGeneration> generation;
};

// The record every capture thread of a session receives a copy of.
struct CaptureThreadContext {
  std::string session_id;
  std::chrono::steady_clock::time_point session_start;
  std::shared_ptr<CaptureGeneration> generation;
  SharedFlag prefer_dxgi;
  SharedU32 packet_sequence;
  SharedFlag hardware_encode_allowed;
  SharedFlag refresh_requested;
  SharedU32 encoder_bitrate;
  std::shared_ptr<CapturePacer> pacer;
  std::shared_ptr<CaptureFeedback> feedback;
  FrameSender frame_sender = unconnected_frame_sender();
  SharedFlag running;
  std::shared_ptr<CaptureStats> stats;
  std::uint32_t frame_rate = 60;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool nvenc_requested = false;
  bool mf_requested = false;
  bool legacy_pacing = false;
  std::uint8_t jpeg_quality = 90;
  // The simulated machine and clock the session's threads work against.
  std::shared_ptr<win::Machine> machine;
  std::shared_ptr<const win::MonotonicClock> clock;
  // The session's table (it outlives the session's threads).
  CaptureSessionTable* table = nullptr;
};

// What the GDI fallback grabber starts with.
struct GdiFallbackStart {
  std::string source_id;
  std::uint8_t jpeg_quality = 90;
  std::string session_id;
  FrameSender frame_sender = unconnected_frame_sender();
  SharedFlag running;
  std::shared_ptr<CaptureFeedback> feedback;
  bool capture_mouse = true;
  std::shared_ptr<CaptureStats> stats;
  std::chrono::steady_clock::time_point session_start;
  std::shared_ptr<CapturePacer> pacer;
  bool legacy_pacing = false;
  std::shared_ptr<win::Machine> machine;
  std::shared_ptr<const win::MonotonicClock> clock;
  CaptureSessionTable* table = nullptr;
};

// The capture backends a session start calls into. The defaults are this build's
// backends; tests put their own in.
struct CaptureBackends {
  std::function<Result<CaptureBackendHandle>(const std::string& source_id, bool capture_mouse,
                                             CaptureThreadContext& context)>
      start_capture_backend;
  std::function<void(std::string source_id, bool capture_mouse, CaptureThreadContext context)>
      spawn_capture_supervisor;
  std::function<void(GdiFallbackStart start)> start_gdi_fallback;
  std::function<Result<bool>(win::Machine& machine)> is_border_setting_supported;
  std::function<Result<bool>(win::Machine& machine)> is_cursor_setting_supported;
};
CaptureBackends default_capture_backends();

// One running capture session.
struct CaptureSession {
  std::optional<CaptureBackendHandle> capture_thread;
  std::string source_id;
  std::optional<FrameChannelMessage> cached_fallback_notice;
  SharedFlag hardware_encode_allowed;
  SharedFlag refresh_requested;
  SharedU32 capture_thread_id;
  SharedU32 encoder_bitrate;
  SharedFlag running;
  FrameSender frame_channel = unconnected_frame_sender();
  std::shared_ptr<CaptureStats> stats;
  std::shared_ptr<CaptureFeedback> feedback;
};

class LoopbackVideoBridge;

struct CaptureSessionTableOptions {
  std::shared_ptr<win::Machine> machine;  // required
  CaptureBackends backends = default_capture_backends();
  // Where the video bridge tries to listen first; it falls back to any free port.
  std::uint16_t preferred_bridge_port = 49153;
};

// The process-wide capture state: the session table behind one lock, the frame
// channel of the session "default", the video bridge's token, port and thread.
class CaptureSessionTable {
 public:
  explicit CaptureSessionTable(CaptureSessionTableOptions options);
  ~CaptureSessionTable();  // stops the video bridge, if it runs
  CaptureSessionTable(const CaptureSessionTable&) = delete;
  CaptureSessionTable& operator=(const CaptureSessionTable&) = delete;

  using Map = std::map<std::string, CaptureSession, std::less<>>;
  // The table lock; fails with "Capture session lock poisoned".
  Result<Poisonable<Map>::Guard> lock();
  Poisonable<Map>& sessions() { return sessions_; }

  // A sender of the process-wide channel of "default"; it is never closed.
  FrameSender default_frame_channel();
  // 64 lower-case hex characters from 32 random bytes, made once.
  Result<std::string> video_ws_token();
  std::uint16_t video_ws_port() const { return video_ws_port_.load(); }
  void set_video_ws_port(std::uint16_t port) { video_ws_port_.store(port); }

  const CaptureBackends& backends() const { return options_.backends; }
  const std::shared_ptr<win::Machine>& machine() const { return options_.machine; }
  std::shared_ptr<const win::MonotonicClock> clock() const;
  std::uint16_t preferred_bridge_port() const { return options_.preferred_bridge_port; }

  // Starts the bridge on the first call.
  void ensure_video_bridge_thread();

 private:
  CaptureSessionTableOptions options_;
  Poisonable<Map> sessions_;
  std::mutex channel_mutex_;
  std::optional<FrameSender> default_channel_;
  std::mutex token_mutex_;
  std::optional<std::string> token_;
  std::atomic<std::uint16_t> video_ws_port_{0};
  std::atomic<bool> bridge_started_{false};
  std::unique_ptr<LoopbackVideoBridge> bridge_;  // last: stopped first
};

// ---- Session commands ----------------------------------------------------------------

struct StartCaptureArgs {
  std::string session_id;
  std::string source_id;
  std::optional<std::uint32_t> target_fps;
  std::optional<std::uint32_t> target_width;
  std::optional<std::uint32_t> target_height;
  std::optional<bool> capture_mouse;
  std::optional<std::uint32_t> quality;  // 8-bit on the wire
  std::optional<std::string> feedback_token;
  std::optional<std::string> encoder_preference;
};

// The settled arguments of a start.
struct CaptureSettings {
  std::uint32_t frame_rate = 60;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool capture_mouse = true;
  std::uint8_t jpeg_quality = 90;
};
CaptureSettings settle_capture_settings(const StartCaptureArgs& args);

struct EncoderWishes {
  bool nvenc_requested = false;
  bool mf_requested = false;
};
// From the preference ("nvenc", "generic") and KIMBRASK_NATIVE_NVENC / KIMBRASK_NATIVE_MF.
EncoderWishes encoder_wishes(const std::optional<std::string>& preference);

Result<bool> start_capture_session(CaptureSessionTable& table, StartCaptureArgs args);
Result<bool> stop_capture_session(CaptureSessionTable& table, std::string_view session_id);
Result<bool> start_native_screen_capture(CaptureSessionTable& table, StartCaptureArgs args);
// Stops every session, not only "default"; the first failure ends the loop.
Result<bool> stop_native_screen_capture(CaptureSessionTable& table);
Result<void> select_pointer_capture(CaptureSessionTable& table, const std::optional<std::string>& session_id);
Result<void> control_capture_encoder(CaptureSessionTable& table, std::string_view session_id,
                                     std::string_view feedback_token, bool disable);

// Profile update and load report on one session's feedback (table lock held).
Result<void> apply_capture_profile(CaptureFeedback& feedback, std::string_view feedback_token,
                                   std::uint32_t target_fps, std::uint32_t target_width,
                                   std::uint32_t target_height);
Result<void> record_capture_load_report(CaptureFeedback& feedback, std::string_view feedback_token,
                                        std::uint32_t pressure_percent);
bool is_valid_capture_profile(std::uint32_t fps, std::uint32_t width, std::uint32_t height);

// `update_capture_profile` and `report_capture_load` after the window check.
Result<void> update_capture_profile(CaptureSessionTable& table, std::string_view session_id,
                                    std::string_view feedback_token, std::uint32_t target_fps,
                                    std::uint32_t target_width, std::uint32_t target_height);
Result<std::uint32_t> report_capture_load(CaptureSessionTable& table, std::string_view session_id,
                                          std::string_view feedback_token, std::uint32_t pressure_percent);
Result<CaptureMetrics> read_capture_metrics(CaptureSessionTable& table, std::string_view session_id);

// Signals a capture thread to stop and returns the watcher that joins it (within
// 600 ms, else leaves it detached).
std::thread stop_capture_thread(std::shared_ptr<win::Machine> machine, CaptureBackendHandle handle);

// The encoder-change log line, written when `code` differs from the last one.
void log_encoder_change(CaptureStats& stats, std::string_view session_id, std::uint8_t code, std::uint32_t width,
                        std::uint32_t height, std::uint32_t fps, std::uint64_t elapsed_ms);

// "window:<decimal>" naming an existing window: whether it is minimized.
std::optional<bool> is_minimized_window_source(win::Machine& machine, std::string_view source_id);
// "+digits" or "digits" within 64 bits, with the number parser's error texts.
Result<std::uint64_t> parse_source_number(std::string_view text);

// ---- Services for other subsystems ---------------------------------------------------

struct CaptureSubscription {
  FrameReceiver receiver;
  SharedFlag running;
  SharedFlag refresh_requested;
  SharedU32 capture_thread_id;
  SharedU32 encoder_bitrate;
  std::shared_ptr<CaptureFeedback> feedback;
  std::shared_ptr<win::Machine> machine;  // where request_capture_refresh posts
};

struct StreamedCaptureSource {
  std::string session_id;
  std::string source_id;
  bool pointer_in_video = false;
};

Result<CaptureSubscription> subscribe_capture_session(CaptureSessionTable& table, std::string_view session_id,
                                                      std::string_view feedback_token);
// Sets the flag and, when the session has a Windows Graphics Capture thread, asks
// it to re-encode its last frame as a keyframe now.
void request_capture_refresh(win::Machine& machine, std::atomic<bool>& refresh_requested,
                             const std::atomic<std::uint32_t>& capture_thread_id);
inline void request_capture_refresh(const CaptureSubscription& subscription) {
  request_capture_refresh(*subscription.machine, *subscription.refresh_requested, *subscription.capture_thread_id);
}
std::optional<StreamedCaptureSource> find_streamed_capture_source(CaptureSessionTable& table,
                                                                  const std::optional<std::string>& session_id);
void refresh_capture_cursor_modes(CaptureSessionTable& table);

// ---- Frame channel publishing --------------------------------------------------------

// Counts the decision in the session's stats, then sends it (a tick as the byte 0x00).
void publish_paced_frame(PacerDecision decision, FrameSender& sender, CaptureStats& stats);
// Caches and sends {"type":"fallback","reason":...} when `running` is still the
// session's very flag and is set.
void publish_capture_fallback(CaptureSessionTable& table, std::string_view session_id,
                              const SharedFlag& running, std::string_view reason);

}  // namespace pexolan::capture
