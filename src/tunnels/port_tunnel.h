// Port tunnels: the registry of scopes (exports, peers, sessions, forwards, counters),
// the web page's tunnel commands, the handler of every packet a peer sends, and the
// tasks that serve forwards, exporting sessions and session relays.
//
// The core takes its state, packet sink and timing as arguments, so one process can
// hold two sides whose sinks call each other's handler.
#pragma once

#include "common/mutex.h"
#include "common/result.h"
#include "platform/win/machine/clock.h"
#include "tunnels/peer_payload.h"
#include "tunnels/port_tunnel_queue.h"
#include "tunnels/port_tunnel_records.h"
#include "tunnels/tunnel_tick.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace pexolan::tunnels {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxScopes = 24;
inline constexpr std::size_t kMaxExports = 32;
inline constexpr std::size_t kMaxPeers = 128;
inline constexpr std::size_t kMaxExportName = 240;
// Sessions of all scopes together. A lone peer may hold all of them; once another
// peer (a peer id within its scope) needs one and there is none left, every peer is
// owed an equal share, and the peer holding the most gives up its longest-silent
// session to a peer below its share.
inline constexpr std::size_t kMaxSessions = 32;
inline constexpr std::size_t kMaxForwards = 32;

inline constexpr const char* kOnlyMain = "Only the main window can operate tunnels";
inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// Every outgoing packet leaves through one of these; its body is deliver_tunnel_packet.
// It answers which carrier took the packet: the page's path bounds what may wait on
// it more tightly than a native peer does (see kPageWindowPackets).
using PacketSink = std::function<Result<Carrier>(PortTunnelEvent)>;

// Where the tunnel tasks run and how they tell time: the runtime's executor, the
// monotonic clock and the 2 s tick of the relays.
struct TunnelEnv {
  asio::any_io_executor executor;
  std::shared_ptr<const win::MonotonicClock> clock;
  std::shared_ptr<TickSource> tick;
};

struct TunnelSession {
  std::string tunnel;
  std::string generation;
  SessionSender queue;
  StopSender stop;
  bool local = false;
  // When the session was registered or last handed a message (a packet of its peer,
  // a datagram of its local flow): how long it has been silent.
  win::MonotonicClock::time_point heard;
};

struct ForwardEntry {
  TunnelForward forward;
  StopSender stop;
};

struct CountersRecord {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::map<std::string, TunnelPeerCounters> peers;
};

using SessionKey = std::pair<std::string, std::string>;  // (peer, session id)

struct TunnelScope {
  std::map<std::string, Export> exports;
  std::set<std::string> peers;
  std::map<SessionKey, TunnelSession> sessions;
  std::map<std::string, ForwardEntry> forwards;
  std::map<std::string, CountersRecord> counters;
};

using ScopeTable = Poisonable<std::map<std::string, TunnelScope>>;

// How many ended sessions a side remembers having sent "close" for.
inline constexpr std::size_t kRememberedClosedSessions = 1024;
// How long after a "close" a packet of the same ended session is answered with
// "close" again: often enough that a lost "close" is made good by the session's next
// packets (a UDP flow would otherwise keep its dead session for good), seldom
// enough that the packets still on their way do not each answer one.
inline constexpr std::chrono::seconds kCloseRepeatInterval{1};

// The sessions this side has told its peers about with "close", the most recent
// `room` of them, each with the time its last "close" went out. Every packet still
// on its way when a session ended (up to a whole send window of data and
// acknowledgements) fails to reach it; remembering the close keeps those packets
// from answering one "close" each.
class ClosedSessions {
 public:
  using TimePoint = win::MonotonicClock::time_point;
  explicit ClosedSessions(std::size_t room = kRememberedClosedSessions) : room_(room) {}
  // True when "close" is to go out at `now`: the session was not remembered yet, or
  // its last "close" went out kCloseRepeatInterval or more before. Then it is
  // remembered as closed at `now`, as the most recent; once `room` are, the oldest is
  // forgotten.
  bool remember(std::string_view scope, std::string_view peer, std::string_view session, TimePoint now);
  // A session registered again under an id that ended before must be able to answer
  // "close" again.
  void forget(std::string_view scope, std::string_view peer, std::string_view session);
  std::size_t size() const;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  struct Closed {
    std::list<Key>::iterator place;
    TimePoint sent;
  };
  mutable std::mutex mutex_;
  std::size_t room_;
  std::list<Key> order_;  // oldest first
  std::map<Key, Closed> keys_;
};

// The process-wide tunnel state: a shared handle to the scope table, plus the real
// clock and tick the commands give the tasks they start.
struct TunnelState {
  TunnelState();
  std::shared_ptr<ScopeTable> table;
  // Taken after the table's lock when both are held, never before it.
  std::shared_ptr<ClosedSessions> closed = std::make_shared<ClosedSessions>();
  std::shared_ptr<const win::MonotonicClock> clock;
  std::shared_ptr<TickSource> tick;
};

// ---- Registry -------------------------------------------------------------------------

struct SessionEnds {
  SessionReceiver queue;
  StopReceiver stop;
};

// The queue's room follows the session's protocol ("udp" or else a stream). With
// every session taken, a registration that would otherwise succeed ends the
// longest-silent session of the peer holding the most, when the registering peer
// holds less than its share (kMaxSessions over the peers holding sessions, itself
// included); that session's relay then tells its peer with "close".
Result<SessionEnds> register_tunnel_connection(TunnelState& state, std::string_view scope, std::string_view peer,
                                               std::string_view session, std::string_view tunnel,
                                               std::string_view generation, bool local, QueueLimits limits);
Result<void> deliver_session_message(TunnelState& state, std::string_view scope, std::string_view peer,
                                     std::string_view session, SessionMessage message);
void close_tunnel_session(TunnelState& state, std::string_view scope, std::string_view peer, std::string_view session);
// How many sessions of `peer` the scope holds.
std::size_t count_peer_sessions(TunnelState& state, std::string_view scope, std::string_view peer);
void record_tunnel_traffic(TunnelState& state, std::string_view scope, std::string_view tunnel, std::string_view peer,
                           std::uint64_t sent, std::uint64_t received);
Result<Carrier> send_tunnel_packet(const PacketSink& sink, std::string_view scope, std::string_view peer, Packet packet);
// "close" for an ended session, unless this side has sent it for that session less
// than kCloseRepeatInterval ago (then nothing goes out and the result is success).
Result<void> send_session_close(TunnelState& state, const PacketSink& sink, std::string_view scope,
                                std::string_view peer, std::string_view session);
const Export* export_matches(const Export* candidate, std::string_view generation, std::string_view protocol);
Result<std::string> new_forward_id();
void remove_tunnel_forward(TunnelState& state, std::string_view scope, std::string_view id);

using UdpFlows = std::map<asio::ip::udp::endpoint, std::string>;
void prune_udp_flows(TunnelState& state, std::string_view scope, std::string_view peer, UdpFlows& flows);

// ---- Commands (the window check is the dispatcher's) ------------------------------------

Result<void> configure_port_tunnels(TunnelState& state, std::string_view scope, const std::vector<Export>& exports,
                                    const std::vector<std::string>& peers);
void stop_port_tunnels(TunnelState& state, std::string_view scope);
Result<TunnelStatus> get_port_tunnel_status(TunnelState& state, std::string_view scope);

// Binds, registers and starts the forward task; the reply of connect_port_tunnel.
Result<TunnelForward> connect_port_tunnel(const TunnelEnv& env, std::shared_ptr<TunnelState> state,
                                          std::string scope, std::string peer, const Export& target,
                                          std::uint16_t port, PacketSink sink);
void disconnect_port_tunnel(TunnelState& state, std::string_view scope, std::string_view id);

// ---- Incoming packets -------------------------------------------------------------------

// Never waits: tasks it starts run on their own.
Result<void> handle_tunnel_packet(const TunnelEnv& env, const std::shared_ptr<TunnelState>& state,
                                  std::string_view scope, std::string_view peer, Packet packet,
                                  const PacketSink& sink);

// ---- Relay ------------------------------------------------------------------------------

// The relay's time limits and windows.
namespace relay_limits {
inline constexpr std::size_t kTcpReadSize = 16384;
inline constexpr std::size_t kUdpReadSize = 65508;
inline constexpr std::size_t kTcpWindowPackets = 512;
inline constexpr std::size_t kUdpWindowPackets = 256;
inline constexpr std::uint64_t kWindowBytes = 4194304;
// A stream session whose packets go through the web page may have this many of them
// unacknowledged. The page queues at most kPageQueuedSends packets per peer and
// refuses the rest, and both sides' windows meet in one queue (this side's data and
// its acknowledgements of the other side's): every session at its window must still
// leave half the queue to the control packets.
inline constexpr std::size_t kPageQueuedSends = 1024;
inline constexpr std::size_t kPageWindowPackets = 8;
static_assert(2 * kMaxSessions * kPageWindowPackets <= kPageQueuedSends / 2);
// The page's queue is first in, first out for all sessions of a peer, so a packet
// waits there behind every other session's window, and the acknowledgement limit
// counts that wait. The stream sessions the page carries for one peer therefore share
// this many unacknowledged bytes: each takes its part of it (at least two full
// chunks, at most its own window), worked out from the peer's sessions at each send.
// A lone session keeps its whole window; 32 at once keep 1 MiB on the way, not 4 MiB.
inline constexpr std::uint64_t kPagePeerWindowBytes = 1048576;
// The native peer's reliable channel is one ordered stream for all sessions of a peer
// as well: 32 sessions at their 4 MiB windows put 128 MiB ahead of a packet, and on a
// loaded or slow link (4.5 MB/s on two busy cores) its acknowledgement came after the
// 20 s limit, ending every session at once. The sessions it carries share 8 MiB: two
// keep their whole windows, 32 keep 256 KiB each.
inline constexpr std::uint64_t kNativePeerWindowBytes = 8388608;
inline constexpr std::uint64_t kMinShareBytes = 2 * kTcpReadSize;
constexpr std::uint64_t peer_window_share(std::uint64_t peer_bytes, std::size_t peer_sessions) {
  const std::uint64_t share = peer_bytes / (peer_sessions == 0 ? 1 : peer_sessions);
  if (share < kMinShareBytes) return kMinShareBytes;
  return share > kWindowBytes ? kWindowBytes : share;
}
constexpr std::uint64_t page_window_bytes(std::size_t peer_sessions) {
  return peer_window_share(kPagePeerWindowBytes, peer_sessions);
}
constexpr std::uint64_t native_window_bytes(std::size_t peer_sessions) {
  return peer_window_share(kNativePeerWindowBytes, peer_sessions);
}
static_assert(page_window_bytes(kMaxSessions) * kMaxSessions == kPagePeerWindowBytes);
static_assert(native_window_bytes(kMaxSessions) * kMaxSessions == kNativePeerWindowBytes);
static_assert(native_window_bytes(2) == kWindowBytes);
inline constexpr auto kReadyLimit = std::chrono::seconds(10);
inline constexpr auto kAckLimit = std::chrono::seconds(20);
inline constexpr auto kUdpIdleLimit = std::chrono::seconds(60);
inline constexpr auto kWriteLimit = std::chrono::seconds(10);
inline constexpr auto kConnectLimit = std::chrono::seconds(8);
inline constexpr std::size_t kDatagramWindow = 64;
}  // namespace relay_limits

struct DatagramWindow {
  bool initialised = false;
  std::uint32_t highest = 0;
  std::uint64_t seen = 0;
  // True when `sequence` is new: outside what was seen and no more than 63 behind.
  bool accept(std::uint32_t sequence);
};

// The relay's local end.
struct LocalTransport {
  std::unique_ptr<asio::ip::tcp::socket> tcp;
  std::shared_ptr<asio::ip::udp::socket> udp;
  std::optional<asio::ip::udp::endpoint> udp_peer;  // the local client of a forward's flow
  bool is_udp() const { return udp != nullptr; }
};

struct RelayInputs {
  LocalTransport transport;
  std::string scope;
  std::string peer;
  std::string session;
  std::string traffic_id;
  std::shared_ptr<TunnelState> state;
  SessionEnds ends;
  PacketSink sink;
  bool ready = false;
};

// Runs on a strand of its own until the session ends; then the session is out of the
// registry and "close" has gone to the peer.
asio::awaitable<void> run_tunnel_relay(TunnelEnv env, RelayInputs inputs);

}  // namespace pexolan::tunnels
