// The WebRTC stack adapter: one peer connection on GStreamer's webrtcbin, seen by
// the rest of the program only through this header (no GStreamer type in it).
//
// What the adapter adds to the stack:
//   - a video track that sends the caller's own RTP packets as they are, with the
//     real SSRC, the negotiated payload type and a transport-wide sequence number
//     written in by the track, and a history of sent packets that answers NACKs;
//   - RTCP of the far side read as parsed batches (read_rtcp);
//   - only local addresses that pass the caller's filter gather candidates;
//   - its own liveness watchdog on incoming packets for "disconnected" / "failed",
//     and "closed" on close or when the far side goes away, which the stack never
//     reports by itself;
//   - answers that reject a media line are refused before the stack sees them;
//     binary sends happen only while a channel is open.
// Every stack callback is handed to the caller's executor; the caller's event
// handlers run there, in order, one at a time per peer.
#pragma once

#include "common/result.h"
#include "platform/rtc/rtp.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan {
class Runtime;
}

namespace pexolan::rtc {

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed, Unspecified };
enum class IceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed, Unspecified };

// Lower-case display names ("new", "connected", ...); "Unspecified" for the unset value.
std::string_view connection_state_name(ConnectionState state);
std::string_view ice_connection_state_name(IceConnectionState state);

struct IceServerEntry {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// How long the watchdog waits without any incoming packet before it reports the
// connection "disconnected", then "failed" (the stack's own timers are fixed).
struct LivenessTimeouts {
  std::chrono::milliseconds disconnected{6000};
  std::chrono::milliseconds failed{18000};
  // Period of the one-byte 0 message on the keep-alive channel (PeerConfig), which
  // keeps an idle pair's watchdogs fed.
  std::chrono::milliseconds keepalive{2000};
};

struct VideoSendConfig {
  std::uint8_t payload_type = 102;
  std::uint32_t clock_rate = 90000;
  std::string fmtp;  // "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=..."
  std::string stream_id;
  std::string track_id;
  std::size_t history_packets = 1024;  // sent packets kept for NACK resends
};

struct PeerConfig {
  std::vector<IceServerEntry> ice_servers;
  bool relay_only = false;
  LivenessTimeouts timeouts;
  // Decides which local addresses may gather host candidates; only IPv4 addresses
  // are offered to it (UDP and TCP over IPv4).
  std::function<bool(const boost::asio::ip::address&)> accept_address;
  std::optional<VideoSendConfig> video;
  // Label of a data channel on which a one-byte 0 message goes every
  // `timeouts.keepalive` while it is open; none when empty. The far side must take
  // such a message as noise.
  std::string keepalive_channel;
};

struct PeerEvents {
  // A local candidate line ("candidate:..."), or nothing when gathering ended.
  std::function<void(std::optional<std::string> candidate)> local_candidate;
  std::function<void(ConnectionState)> connection_state;
  std::function<void(IceConnectionState)> ice_state;
};

struct DataChannelInit {
  std::string label;
  bool ordered = true;
  std::optional<int> max_retransmits;
  std::optional<int> negotiated_id;  // pre-agreed stream id; in-band when absent
  // The channel's handlers run on the stack's own thread instead of the peer's
  // strand: no task switch per message, and a handler that waits holds the far side
  // back through the transport's flow control. Such a handler must be short or wait
  // only on something the caller ends before close (the same thread runs the
  // peer's signalling).
  bool inline_handlers = false;
};

// One message of a data channel: its bytes and whether it came as text.
using MessageHandler = std::function<void(std::vector<std::uint8_t> bytes, bool text)>;

// A channel's handlers, called in the order the stack reports: open, the messages,
// close (at most once each for open and close).
struct ChannelHandlers {
  MessageHandler on_message;
  std::function<void()> on_open;
  std::function<void()> on_close;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual const std::string& label() const = 0;
  virtual bool is_open() const = 0;
  // Both fail while the channel is not open.
  virtual Result<void> send_text(std::string_view text) = 0;
  virtual Result<void> send_binary(std::span<const std::uint8_t> bytes) = 0;
  // Bytes handed to send_* that the transport has not sent yet.
  virtual std::uint64_t buffered_amount() const = 0;
  // Resumes once at most `low` bytes are buffered (at once when that holds already);
  // fails when the channel closes first.
  virtual boost::asio::awaitable<Result<void>> wait_buffered_below(std::uint64_t low) = 0;
};

// What the statistics report holds of the ICE side, with our own counters where the
// stack keeps none.
struct StatsCandidate {
  std::string id;
  bool local = true;
  std::string type;     // host, srflx, prflx, relay
  std::string network;  // udp4, tcp4, udp6, tcp6
  std::string address;  // as written in the candidate (an IP address or a host name)
};

struct StatsCandidatePair {
  std::string local_id;
  std::string remote_id;
  bool nominated = false;
  std::string state;  // waiting, in-progress, failed, succeeded
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t requests_sent = 0;
  std::uint64_t requests_received = 0;
  std::uint64_t responses_sent = 0;
  std::uint64_t responses_received = 0;
  double rtt_seconds = 0.0;
};

struct StatsReport {
  std::vector<StatsCandidate> candidates;
  std::vector<StatsCandidatePair> pairs;
};

// Counters of the video track, for diagnostics and tests.
struct VideoTrackCounters {
  std::uint64_t packets_written = 0;
  std::uint64_t packets_dropped_by_filter = 0;
  std::uint64_t nacks_received = 0;
  std::uint64_t packets_resent = 0;
};

class Peer {
 public:
  class Core;

  // Builds the peer (pipeline playing, ICE agent set up, video track linked when
  // `config.video` is given). Events run on `executor`; teardown uses the
  // runtime's blocking pool.
  static Result<std::shared_ptr<Peer>> create(Runtime& runtime, boost::asio::any_io_executor executor,
                                              PeerConfig config, PeerEvents events);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // A data channel whose messages reach `on_message` (on the peer's executor, in order).
  Result<std::shared_ptr<DataChannel>> create_data_channel(const DataChannelInit& init, MessageHandler on_message);
  Result<std::shared_ptr<DataChannel>> create_data_channel(const DataChannelInit& init, ChannelHandlers handlers);

  // Creates the offer, sets it as local description, returns its text.
  boost::asio::awaitable<Result<std::string>> create_offer();
  // Sets the far side's answer; refused with "Answer rejects a media section" when a
  // media line has port 0 (the stack cannot survive such an answer).
  boost::asio::awaitable<Result<void>> set_remote_answer(std::string sdp);
  // The answering side: sets the far side's offer (data channels only: an offer with
  // any other media line, or more than one, is refused before the stack sees it;
  // repeated candidates are dropped), then creates the answer, sets it as local
  // description and returns its text.
  boost::asio::awaitable<Result<void>> set_remote_offer(std::string sdp);
  boost::asio::awaitable<Result<std::string>> create_answer();
  // The largest message the far side takes, as the data channel transport
  // negotiated it; nothing before the transport exists. Not from a handler that runs
  // on the stack's thread (the stack holds its own lock there).
  std::optional<std::uint64_t> max_message_size() const;
  // Hands a remote candidate to the stack after checking its grammar; an empty line
  // (end of candidates) is accepted and dropped.
  Result<void> add_remote_candidate(std::string_view candidate, std::optional<unsigned> mline_index);

  ConnectionState connection_state() const;
  IceConnectionState ice_state() const;
  std::string gathering_state_name() const;
  std::string dtls_state_name() const;

  // The video track's write: the track writes its SSRC, payload type and transport
  // sequence into the packet. Fails once closed or when the stack refuses it.
  Result<void> write_rtp(const RtpHeader& header, std::span<const std::uint8_t> payload);
  // The next batch of RTCP from the far side (waits until one comes); fails once the
  // peer is closed.
  boost::asio::awaitable<Result<std::vector<RtcpPacket>>> read_rtcp();
  // Test switch: packets for which `drop` answers true are kept in the history but
  // never reach the wire, as if lost on the way.
  void set_outgoing_drop(std::function<bool(const RtpHeader&)> drop);
  VideoTrackCounters video_counters() const;
  std::uint32_t video_ssrc() const;

  // The statistics report, or nothing when it did not come within `limit`.
  boost::asio::awaitable<std::optional<StatsReport>> stats(std::chrono::milliseconds limit);

  // Closes the connection (idempotent); the state handler then sees "closed".
  boost::asio::awaitable<Result<void>> close();
  // A peer released without close() is torn down on the runtime's blocking pool, so
  // the thread that drops the last reference (a worker, or a stack thread inside a
  // handler) never waits for the stack's threads.

  explicit Peer(std::shared_ptr<Core> core);

 private:
  std::shared_ptr<Core> core_;
};

// Checks an answer before the stack sees it.
Result<void> check_answer_media(std::string_view sdp);
// Checks a far side's offer before the stack sees it: exactly one media line, an
// application (data channel) line that is not rejected.
Result<void> check_offer_media(std::string_view sdp);
// The offer text with the video section's `msid` values set to stream and track id.
std::string rewrite_offer_track_ids(std::string_view sdp, std::string_view stream_id, std::string_view track_id);
// A TURN/STUN URL of the web UI ("turn:host:port?transport=udp") in the stack's form
// ("turn://user:pass@host:port?transport=udp", user and credential percent-escaped).
// Nothing for schemes the stack cannot use.
std::optional<std::string> stack_server_uri(std::string_view url, std::string_view username, std::string_view credential);
// The parts of a candidate line the adapter reads, or an error for a line that is
// not one: "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...".
struct CandidateLine {
  std::string transport;  // lower case: udp, tcp
  std::string address;
  std::uint16_t port = 0;
  std::string type;
};
Result<CandidateLine> parse_candidate_line(std::string_view line);
// Same transport and the same address and port.
bool same_transport_address(const CandidateLine& a, const CandidateLine& b);
// The far side's SDP without the candidate lines at a transport address that `known`
// or an earlier line already holds; the lines kept are added to `known`. Two remote
// candidates at one address make libnice 0.1.21 abort the process once the checks
// of both pairs succeed, and the second leads nowhere the first does not.
std::string drop_repeated_candidates(std::string_view sdp, std::vector<CandidateLine>& known);

}  // namespace pexolan::rtc
