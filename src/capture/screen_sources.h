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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// The settled arguments of a start.
struct CaptureSettings {
  std::uint32_t frame_rate = 60;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool capture_mouse = true;
  std::uint8_t jpeg_quality = 90;
};

struct EncoderWishes {
  bool nvenc_requested = false;
  bool mf_requested = false;
};

// What a capture session is made from.
struct CaptureSessionSetup {
  std::string session_id;
  std::string source_id;
  CaptureSettings settings;
  EncoderWishes wishes;
  bool legacy_pacing = false;
  bool prefer_dxgi = true;
  std::optional<std::string> feedback_token;
  // The simulated machine and clock the session's threads work against.
  std::shared_ptr<win::Machine> machine;
  std::shared_ptr<const win::MonotonicClock> clock;  // the machine's when empty
};

// The one state of a capture session: its settings, flags, counters and pacer. The
// session's table entry, every thread of the session and every subscriber hold it
// by reference; nothing of it is copied. The frame channel's senders are not part
// of it: each thread holds its own, so that the channel closes for its receivers
// once the entry and every thread of the session are gone.
class CaptureSessionState {
 public:
  explicit CaptureSessionState(CaptureSessionSetup setup);
  CaptureSessionState(const CaptureSessionState&) = delete;
  CaptureSessionState& operator=(const CaptureSessionState&) = delete;

  const std::string session_id;
  const std::string source_id;
  const CaptureSettings settings;
  const EncoderWishes wishes;
  const bool legacy_pacing;
  const std::shared_ptr<win::Machine> machine;
  const std::shared_ptr<const win::MonotonicClock> clock;
  const std::chrono::steady_clock::time_point session_start;
  const std::shared_ptr<CapturePacer> pacer;
  const std::shared_ptr<CaptureFeedback> feedback;
  const std::shared_ptr<CaptureStats> stats;

  std::atomic<bool> prefer_dxgi;
  std::atomic<std::uint32_t> packet_sequence{0};
  std::atomic<bool> hardware_encode_allowed;
  std::atomic<bool> refresh_requested{true};
  std::atomic<std::uint32_t> capture_thread_id{0};
  std::atomic<std::uint32_t> encoder_bitrate{kDefaultEncoderBitrate};

  bool is_running() const { return running_->load(); }
  // The running flag itself, for code that takes a flag (the pacer thread).
  const std::shared_ptr<std::atomic<bool>>& running_flag() const { return running_; }
  // Clears the running flag and wakes every wait of the session's threads.
  void stop();
  // Waits `duration` on the machine's clock; false at once when the session stops.
  bool wait_while_running(std::chrono::nanoseconds duration);

 private:
  const std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
};
using SharedSession = std::shared_ptr<CaptureSessionState>;

// Holds the threads of stopped sessions that did not end within their deadline and
// the watchers that wait for stopped capture threads: each is joined as soon as it
// has finished, and every one of them before the holder goes.
class CaptureThreadReaper {
 public:
  CaptureThreadReaper() = default;
  ~CaptureThreadReaper();  // joins what is left
  CaptureThreadReaper(const CaptureThreadReaper&) = delete;
  CaptureThreadReaper& operator=(const CaptureThreadReaper&) = delete;

  // Takes `thread`; `finished` is set by the thread as its last act.
  void adopt(std::thread thread, SharedFlag finished);
  // Joins every thread taken so far, also those taken while it waits.
  void join_all();
  // Threads taken and not yet joined.
  std::size_t pending();

 private:
  struct Entry {
    std::thread thread;
    SharedFlag finished;
  };
  void join_finished_locked() REQUIRES(mutex_);
  Mutex mutex_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
};

// A thread of a session with the flag it sets as its last act.
struct SessionThread {
  std::thread thread;
  SharedFlag finished = std::make_shared<std::atomic<bool>>(false);
};
// Starts `body` on a named thread that sets the returned flag when it ends.
SessionThread start_session_thread(std::string name, std::function<void()> body);

// The session's pacer thread (`run_capture_pacer` on the session's flag, pacer,
// feedback, counters and clock).
SessionThread start_capture_pacer_thread(const SharedSession& session, FrameSender sender);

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

// What one capture thread starts with: its session, its generation, its sender of
// the session's frame channel, and where a thread that does not start in time is
// left to end (the table's reaper).
struct CaptureThreadContext {
  SharedSession session;
  std::shared_ptr<CaptureGeneration> generation = std::make_shared<CaptureGeneration>();
  FrameSender frame_sender = unconnected_frame_sender();
  std::shared_ptr<CaptureThreadReaper> reaper = std::make_shared<CaptureThreadReaper>();
};

// Hands a finished frame of the session to its pacer (`submit_encoded_frame` with the
// session's pacing switch, running flag and counters).
bool submit_session_frame(CaptureSessionState& session, SharedFrame frame, std::uint64_t now_us,
                          FrameSender& sender);

// The capture backends a session start calls into. The defaults are this build's
// backends; tests put their own in. The two thread starters return the thread they
// started (or none), which the session's table entry then owns.
struct CaptureBackends {
  std::function<Result<CaptureBackendHandle>(const std::string& source_id, bool capture_mouse,
                                             CaptureThreadContext& context)>
      start_capture_backend;
  std::function<std::optional<SessionThread>(CaptureSessionTable& table, CaptureThreadContext context)>
      spawn_capture_supervisor;
  std::function<std::optional<SessionThread>(CaptureSessionTable& table, SharedSession session, FrameSender sender)>
      start_gdi_fallback;
  std::function<Result<bool>(win::Machine& machine)> is_border_setting_supported;
  std::function<Result<bool>(win::Machine& machine)> is_cursor_setting_supported;
};
CaptureBackends default_capture_backends();

// One running capture session: its state and the threads it owns.
struct CaptureSession {
  SharedSession state;
  FrameSender frame_channel = unconnected_frame_sender();
  std::optional<CaptureBackendHandle> capture_thread;
  std::optional<FrameChannelMessage> cached_fallback_notice;
  std::optional<SessionThread> pacer_thread;
  std::optional<SessionThread> supervisor_thread;
  std::optional<SessionThread> gdi_thread;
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
  // Stops the video bridge, if it runs, then every session still in the table, and
  // joins every thread of every session.
  ~CaptureSessionTable();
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

  // Stops a session that leaves the table: clears its running flag, which wakes its
  // threads, signals its capture thread and hands every thread of it to the reaper.
  // Does not wait; takes no lock.
  void retire(CaptureSession& session);
  // Where stopped sessions leave their threads.
  CaptureThreadReaper& reaper() { return *reaper_; }
  const std::shared_ptr<CaptureThreadReaper>& shared_reaper() const { return reaper_; }

 private:
  CaptureSessionTableOptions options_;
  Poisonable<Map> sessions_;
  std::mutex channel_mutex_;
  std::optional<FrameSender> default_channel_;
  std::mutex token_mutex_;
  std::optional<std::string> token_;
  std::atomic<std::uint16_t> video_ws_port_{0};
  std::atomic<bool> bridge_started_{false};
  std::shared_ptr<CaptureThreadReaper> reaper_ = std::make_shared<CaptureThreadReaper>();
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

CaptureSettings settle_capture_settings(const StartCaptureArgs& args);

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

// Signals a capture thread to stop and waits for it: Windows Graphics Capture
// threads get WM_QUIT (again after 30 ms when still running); the thread is joined
// when it finishes within 600 ms, else handed to `reaper`, which joins it later.
void finish_capture_thread(CaptureThreadReaper& reaper, win::Machine& machine, CaptureBackendHandle handle);
// The same on a watcher thread of its own, which `reaper` owns; the caller is not
// blocked.
void stop_capture_thread(CaptureThreadReaper& reaper, std::shared_ptr<win::Machine> machine,
                         CaptureBackendHandle handle);

// The encoder-change log line, written when `kind` differs from the last one.
void log_encoder_change(CaptureStats& stats, std::string_view session_id, EncoderKind kind, std::uint32_t width,
                        std::uint32_t height, std::uint32_t fps, std::uint64_t elapsed_ms);

// "window:<decimal>" naming an existing window: whether it is minimized.
std::optional<bool> is_minimized_window_source(win::Machine& machine, std::string_view source_id);
// "+digits" or "digits" within 64 bits, with the number parser's error texts.
Result<std::uint64_t> parse_source_number(std::string_view text);

// ---- Services for other subsystems ---------------------------------------------------

struct CaptureSubscription {
  FrameReceiver receiver;
  SharedSession session;
};

struct StreamedCaptureSource {
  std::string session_id;
  std::string source_id;
  bool pointer_in_video = false;
};

Result<CaptureSubscription> subscribe_capture_session(CaptureSessionTable& table, std::string_view session_id,
                                                      std::string_view feedback_token);
// Sets the session's refresh flag and, when the session has a Windows Graphics
// Capture thread, asks it to re-encode its last frame as a keyframe now.
void request_capture_refresh(CaptureSessionState& session);
inline void request_capture_refresh(const CaptureSubscription& subscription) {
  request_capture_refresh(*subscription.session);
}
std::optional<StreamedCaptureSource> find_streamed_capture_source(CaptureSessionTable& table,
                                                                  const std::optional<std::string>& session_id);
void refresh_capture_cursor_modes(CaptureSessionTable& table);

// ---- Frame channel publishing --------------------------------------------------------

// Counts the decision in the session's stats, then sends it (a tick as the byte 0x00).
void publish_paced_frame(PacerDecision decision, FrameSender& sender, CaptureStats& stats);
// Caches and sends {"type":"fallback","reason":...} when `session` is still the
// table's session of that id and runs.
void publish_capture_fallback(CaptureSessionTable& table, const CaptureSessionState& session,
                              std::string_view reason);

}  // namespace pexolan::capture
