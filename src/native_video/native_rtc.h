// The native video session: one WebRTC route per viewer that sends a capture
// session's H.264 as paced RTP, adapts the route's bitrate from the viewer's RTCP,
// carries the viewer's two remote-control data channels and reports itself in the
// session log ("transmission.native.ice") and through "native-video-signal" events.
#pragma once

#include "capture/screen_sources.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/mutex.h"
#include "common/result.h"
#include "platform/rtc/peer.h"
#include "platform/win/machine/clock.h"
#include "remote_control/remote_control_frame.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pexolan {
class Runtime;
}

namespace pexolan::remote_control {
class RemoteControl;
}

namespace pexolan::webview {
class Shell;
}

namespace pexolan::native_video {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxNativeRoutes = 128;
inline constexpr std::uint32_t kMinBitrate = 100000;
inline constexpr std::uint32_t kMaxBitrate = 50000000;
inline constexpr std::size_t kMaxRtpPayload = 1188;
inline constexpr std::uint8_t kH264PayloadType = 102;
inline constexpr std::size_t kMaxAnswerBytes = 131072;
inline constexpr std::size_t kMaxCandidateBytes = 4096;
inline constexpr std::size_t kMaxIceServers = 8;
inline constexpr std::size_t kMaxIdBytes = 100;
inline constexpr std::size_t kMaxPeerIdBytes = 240;
inline constexpr std::string_view kIceLogTarget = "transmission.native.ice";
inline constexpr std::string_view kSignalEvent = "native-video-signal";
inline constexpr std::string_view kCaptureEndedReason = "Native capture ended or selected generic fallback";
// Constrained Baseline: the browser engine of the viewer refuses High over WebRTC.
inline constexpr std::string_view kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr std::chrono::milliseconds kStatsLimit{750};

// ---- ICE servers and the ICE address filter -----------------------------------------------

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// An entry as the web UI sends it: {urls, username?, credential?} or [urls, username?, credential?].
Result<IceServer> read_ice_server(const JsonNode& node);
// At most two distinct STUN URLs over the whole list; servers left without URLs are dropped.
std::vector<rtc::IceServerEntry> sanitize_ice_servers(std::vector<IceServer> servers);
// False for unspecified and multicast addresses and for addresses no UDP socket binds to.
bool accept_ice_address(const boost::asio::ip::address& address);
// The ICE settings of a native peer: the address filter, UDP and TCP over IPv4, the
// watchdog's timeouts (6 s / 18 s for routes, other values for other peers).
rtc::PeerConfig native_peer_settings(std::vector<rtc::IceServerEntry> servers, bool relay_only,
                                     rtc::LivenessTimeouts timeouts);

// ---- Route record and table ----------------------------------------------------------------

struct NativeRoute {
  std::string session_id;
  std::string feedback_token;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::shared_ptr<rtc::Peer> peer_connection;
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<std::uint32_t>> encoder_bitrate;
  std::shared_ptr<std::atomic<std::uint64_t>> generated_candidates = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> keyframes{0};
  std::atomic<std::uint64_t> gaps{0};
  std::atomic<std::uint64_t> applied_candidates{0};
  std::atomic<std::uint64_t> candidate_errors{0};
  std::atomic<std::uint32_t> budget{0};
  std::atomic<std::uint32_t> cap{0};
};

// A mutex whose waiters are suspended tasks, not blocked threads.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (owner_) std::exchange(owner_, nullptr)->release();
    }

   private:
    AsyncMutex* owner_;
  };

  asio::awaitable<Guard> lock();

 private:
  void release();
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// The process-wide registry of native routes.
class NativeRouteTable {
 public:
  explicit NativeRouteTable(Runtime& runtime);
  Runtime& runtime() { return runtime_; }

  asio::awaitable<Result<std::shared_ptr<NativeRoute>>> lookup_native_route(std::string id, std::string token);
  asio::awaitable<void> rebalance_session_bitrate(std::string session_id, std::string token);
  asio::awaitable<Result<void>> close_native_route(std::string id, std::string token);
  asio::awaitable<std::size_t> route_count();

  // The table locked for a route's setup: the duplicate and limit check and the insertion.
  struct Setup {
    AsyncMutex::Guard guard;
    NativeRouteTable* table;
    bool may_insert(const std::string& id) const;
    void insert(const std::string& id, std::shared_ptr<NativeRoute> route);
  };
  asio::awaitable<Setup> lock_for_setup();

 private:
  void rebalance_locked(const std::string& session_id, const std::string& token);

  Runtime& runtime_;
  AsyncMutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<NativeRoute>> routes_;
};

// ---- Route setup and offer -----------------------------------------------------------------

struct NativeVideoOfferArgs {
  std::string id;
  std::string session_id;
  std::string feedback_token;
  std::optional<std::string> peer_id;
  std::string stream_id;
  std::string track_id;
  std::uint32_t bitrate = 0;
  std::vector<IceServer> ice_servers;
  bool relay_only = false;
};

Result<void> check_offer_args(const NativeVideoOfferArgs& args);
// min(budget, max(pixel-rate estimate, 70 % of budget)).
std::uint32_t initial_cap(std::uint32_t budget, std::uint32_t fps, std::uint32_t width, std::uint32_t height);
// What a route reaches of the application, both outliving every route: the shell
// its signals are emitted through (absent: none are emitted), and the host's remote
// control (absent: the route's channels drop what they receive).
struct NativeRouteLinks {
  webview::Shell* shell = nullptr;
  remote_control::RemoteControl* remote_control = nullptr;
};

// The body of create_native_video_offer: the offer's SDP text.
asio::awaitable<Result<std::string>> open_native_route(NativeRouteTable& table, capture::CaptureSessionTable& capture,
                                                       NativeRouteLinks links, NativeVideoOfferArgs args);

// ---- Route commands -----------------------------------------------------------------------

struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};
Result<IceCandidateInit> read_ice_candidate(const JsonNode& node);

asio::awaitable<Result<void>> answer_native_video(NativeRouteTable& table, std::string id, std::string token,
                                                  std::string sdp);
asio::awaitable<Result<void>> add_native_video_ice(NativeRouteTable& table, std::string id, std::string token,
                                                   IceCandidateInit candidate);
asio::awaitable<Result<Json>> get_native_video_stats(NativeRouteTable& table, std::string id, std::string token);
asio::awaitable<Result<void>> set_native_video_bitrate(NativeRouteTable& table, std::string id, std::string token,
                                                       std::uint32_t bitrate);
asio::awaitable<Result<void>> close_native_video(NativeRouteTable& table, std::string id, std::string token);

// ---- Frame sender -------------------------------------------------------------------------

// min(max(3 x max(encoder bitrate, 100000), 50000000), 120000000) bit/s.
std::uint64_t pacing_rate(std::uint32_t encoder_bitrate);
// (payload + 64) x 8 x 1e9 / rate ns, every step saturating.
std::uint64_t pacing_interval_ns(std::size_t payload_bytes, std::uint64_t rate);
// base + floor((timestamp - first) x 90000 / 1e6) mod 2^32.
std::uint32_t rtp_timestamp(std::uint32_t base, std::uint64_t first_us, std::uint64_t timestamp_us);

// What the sender works with; bound to the route's peer, table and capture session
// in production, to recorders in tests.
struct FrameSenderIo {
  std::function<rtc::ConnectionState()> connection_state;
  std::function<Result<void>(const rtc::RtpHeader&, std::span<const std::uint8_t>)> write;
  std::function<void()> request_refresh;
  std::function<void(const OrderedJson& signal)> emit_signal;
  std::function<asio::awaitable<void>()> close_route;
};

struct FrameSenderArgs {
  std::string route_id;
  capture::FrameReceiver frames;
  std::shared_ptr<std::atomic<bool>> running;
  // The capture session's clock: frame timestamps count from its start instant.
  std::shared_ptr<const capture::CaptureFeedback> feedback;
  std::shared_ptr<NativeRoute> route;
  FrameSenderIo io;
};

asio::awaitable<void> run_native_frame_sender(FrameSenderArgs args);

// ---- RTCP feedback -------------------------------------------------------------------------

struct RtcpFeedbackState {
  std::chrono::steady_clock::time_point last_keyframe_request;
  std::chrono::steady_clock::time_point last_report_use;
  double min_rtt = std::numeric_limits<double>::infinity();
};

// The report rule: the new cap for one receiver report (updates `minRtt`).
std::uint32_t apply_receiver_report(RtcpFeedbackState& state, const rtc::ReceiverReport& report, std::uint32_t cap,
                                    std::uint32_t budget, std::chrono::system_clock::time_point wall_now);

struct RtcpLoopIo {
  std::function<asio::awaitable<Result<std::vector<rtc::RtcpPacket>>>()> read;
  std::function<void()> request_refresh;
  std::function<asio::awaitable<void>()> rebalance;
  std::shared_ptr<const win::MonotonicClock> clock;  // default: the system's monotonic clock
};

asio::awaitable<void> run_rtcp_feedback_loop(std::shared_ptr<NativeRoute> route, RtcpLoopIo io);

// ---- Event handlers and signals -------------------------------------------------------------

OrderedJson native_video_signal(std::string_view id, std::string_view kind, const OrderedJson* candidate,
                                std::optional<std::string_view> reason);

// What one remote-control data channel of a route hands its messages to: the host's
// remote control (none when the application runs without one: messages are dropped)
// with the channel's own stale-event filter.
struct RemoteInputChannel {
  remote_control::RemoteControl* host = nullptr;
  std::string peer_id;
  std::string stream_id;
  std::string session_id;
  std::shared_ptr<std::atomic<bool>> active;
  std::shared_ptr<Poisonable<remote_control::RemoteInputSequenceFilter>> filter;
  bool datagram = false;
};

// Hands one message to the host's native remote-input path while the route is active
// and host remote control is on; drops it otherwise, silently.
void forward_remote_input_message(const RemoteInputChannel& channel, std::span<const std::uint8_t> bytes);
// What a channel's message handler calls: hands the message to host input's own
// thread, which runs forward_remote_input_message with it in the order of arrival,
// so that the route's strand and the runtime's workers never wait on an injection.
void post_remote_input_message(const std::shared_ptr<const RemoteInputChannel>& channel, std::vector<std::uint8_t> bytes);
void emit_local_candidate(webview::Shell* shell, const std::string& route_id,
                          const std::shared_ptr<std::atomic<std::uint64_t>>& generated,
                          const std::optional<std::string>& candidate);
void log_ice_state_change(const std::string& route_id, const std::weak_ptr<NativeRoute>& route,
                          rtc::IceConnectionState state);
void handle_sender_state_change(NativeRouteTable& table, webview::Shell* shell, const std::string& route_id,
                                const std::function<void()>& request_refresh, const std::weak_ptr<NativeRoute>& route,
                                rtc::ConnectionState state);

// ---- Diagnostics ---------------------------------------------------------------------------

// The statistics summary of a report (candidate inventory, sorted pairs, sums).
Json summarize_route_stats(const rtc::StatsReport& report);
Json summarize_candidate_pair(const std::vector<rtc::StatsCandidatePair>& pairs, std::size_t limit,
                              const std::map<std::string, Json>& candidates);
asio::awaitable<void> log_native_route_summary(std::string route_id, std::shared_ptr<NativeRoute> route,
                                               std::string phase);

}  // namespace pexolan::native_video
