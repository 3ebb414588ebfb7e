// Native tunnel peers: one WebRTC connection per (scope, peer) between the two native
// sides, with the reliable channel "tunnel-reliable" (data and control frames) and the
// unordered channel "tunnel-datagram" (datagram frames), negotiated through the web
// page. This module holds the peer record and the process-wide registry, the first
// carrier of every outgoing packet (send_via_native_tunnel), the making of a peer with
// its writers, intake and callbacks, and the two commands that negotiate peers.
//
// The WebRTC stack is reached through TunnelStack / TunnelConnection / TunnelChannel,
// so the state machines here run on any stack; the real one is native_tunnel_rtc.h.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "platform/rtc/peer.h"
#include "tunnels/native_tunnel_frames.h"
#include "tunnels/native_tunnel_signal.h"
#include "tunnels/port_tunnel.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexolan::tunnels {

inline constexpr const char* kReliableLabel = "tunnel-reliable";
inline constexpr const char* kDatagramLabel = "tunnel-datagram";
inline constexpr int kReliableChannelId = 1;
inline constexpr int kDatagramChannelId = 2;
// What the relays may have in flight towards one peer: 32 sessions, each with 512
// data packets, 512 acknowledgements and a few control packets. A smaller queue would
// send part of a session's packets through the slower carriers, where they overtake
// one another.
inline constexpr std::size_t kReliableQueueFrames = kMaxSessions * (512 + 512 + 4);
inline constexpr std::size_t kDatagramQueueFrames = 4096;
inline constexpr std::size_t kIntakeQueuePackets = 4096;
inline constexpr std::size_t kMaxNativeTunnelPeers = 64;
inline constexpr std::size_t kMaxPendingCandidates = 64;
inline constexpr std::size_t kMaxNativeTunnelIceServers = 8;
inline constexpr std::size_t kMaxTunnelSdp = 131072;
inline constexpr std::size_t kMaxTunnelCandidate = 4096;
// Until the transport says otherwise, what two of our own peers agree on.
inline constexpr std::uint64_t kDefaultMaxMessage = 65536;

// ---- The WebRTC stack, as the native peers use it ------------------------------------------

class TunnelChannel {
 public:
  virtual ~TunnelChannel() = default;
  // Sends one frame as a binary message and resumes once the transport can take more.
  virtual boost::asio::awaitable<Result<void>> send(Frame frame) = 0;
};

struct TunnelChannelHandlers {
  std::function<void()> on_open;
  std::function<void()> on_close;
  // Runs on the stack's thread, in order; may wait (the reliable intake does).
  std::function<void(std::span<const std::uint8_t>)> on_message;
};

struct TunnelConnectionEvents {
  // A local candidate line ("candidate:..."), or nothing at the end of gathering.
  std::function<void(std::optional<std::string>)> local_candidate;
  std::function<void(rtc::ConnectionState)> state;
};

class TunnelConnection {
 public:
  virtual ~TunnelConnection() = default;
  virtual Result<std::shared_ptr<TunnelChannel>> create_channel(const rtc::DataChannelInit& init,
                                                                TunnelChannelHandlers handlers) = 0;
  // Both create the description and set it as the local one.
  virtual boost::asio::awaitable<Result<std::string>> create_offer() = 0;
  virtual boost::asio::awaitable<Result<std::string>> create_answer() = 0;
  virtual boost::asio::awaitable<Result<void>> set_remote_offer(std::string sdp) = 0;
  virtual boost::asio::awaitable<Result<void>> set_remote_answer(std::string sdp) = 0;
  virtual Result<void> add_remote_candidate(const IceCandidateInit& candidate) = 0;
  virtual boost::asio::awaitable<Result<void>> close() = 0;
  // The largest message the far side takes, once the transport exists.
  virtual std::optional<std::uint64_t> max_message_size() const = 0;
};

class TunnelStack {
 public:
  virtual ~TunnelStack() = default;
  virtual Result<std::shared_ptr<TunnelConnection>> connect(std::vector<rtc::IceServerEntry> servers,
                                                            bool relay_only, TunnelConnectionEvents events) = 0;
};

// ---- Queues ---------------------------------------------------------------------------------

namespace native_detail {
template <class T>
struct BoundedQueue;
}

// The sending end of a peer's outgoing frame queue; the queue closes when it goes.
class FrameSender {
 public:
  FrameSender() = default;
  explicit FrameSender(std::shared_ptr<native_detail::BoundedQueue<Frame>> queue);
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&&) noexcept;
  ~FrameSender();
  // Never waits: false when the queue is full or closed.
  bool try_put(Frame frame);

 private:
  std::shared_ptr<native_detail::BoundedQueue<Frame>> queue_;
};

// Ends a peer's inbound packet queue: a reliable handler waiting for room returns.
class IntakeCloser {
 public:
  IntakeCloser() = default;
  explicit IntakeCloser(std::shared_ptr<native_detail::BoundedQueue<Packet>> queue);
  IntakeCloser(IntakeCloser&&) noexcept = default;
  IntakeCloser& operator=(IntakeCloser&&) noexcept;
  ~IntakeCloser();
  void close();

 private:
  std::shared_ptr<native_detail::BoundedQueue<Packet>> queue_;
};

// ---- Peer record and registry ---------------------------------------------------------------

using OpenFlag = std::shared_ptr<std::atomic<bool>>;

struct NativeTunnelPeer {
  std::string id;
  std::shared_ptr<TunnelConnection> connection;
  OpenFlag reliable_open = std::make_shared<std::atomic<bool>>(false);
  OpenFlag datagram_open = std::make_shared<std::atomic<bool>>(false);
  FrameSender reliable_queue;
  FrameSender datagram_queue;
  std::mutex candidates_mutex;
  std::vector<IceCandidateInit> pending_candidates;
  std::mutex offer_mutex;
  std::optional<std::string> local_offer;
  std::atomic<bool> remote_description_applied{false};
  // Read when the reliable channel opens; datagram frames above it take other carriers.
  std::shared_ptr<std::atomic<std::uint64_t>> max_message =
      std::make_shared<std::atomic<std::uint64_t>>(kDefaultMaxMessage);
  IntakeCloser intake;
  // Where a close task runs; closing from elsewhere only clears the flags.
  boost::asio::any_io_executor executor;
};

using PeerKey = std::pair<std::string, std::string>;  // (scope, peer)

class NativeTunnelRegistry {
 public:
  std::shared_ptr<NativeTunnelPeer> lookup(std::string_view scope, std::string_view peer) const;
  // The pair's peer when its id is `id`.
  std::shared_ptr<NativeTunnelPeer> lookup_id(std::string_view scope, std::string_view peer, std::string_view id) const;
  // Inserts or replaces; refuses a new pair while 64 are registered (the new peer is
  // then closed). The displaced peer, if any, is for the caller to close.
  Result<std::shared_ptr<NativeTunnelPeer>> insert(const std::string& scope, const std::string& peer,
                                                   std::shared_ptr<NativeTunnelPeer> record);
  // Removes the pair's entry only while it holds a peer with this id.
  std::shared_ptr<NativeTunnelPeer> remove_if_id(std::string_view scope, std::string_view peer, std::string_view id);
  std::vector<std::shared_ptr<NativeTunnelPeer>> take_scope(std::string_view scope,
                                                            const std::set<std::string>* allowed);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<PeerKey, std::shared_ptr<NativeTunnelPeer>, std::less<>> peers_;
};

// The process-wide registry, made on first use.
NativeTunnelRegistry& native_tunnel_registry();
const std::shared_ptr<NativeTunnelRegistry>& shared_native_tunnel_registry();

// True when an open native peer of (scope, peer) took the packet (queued, or dropped
// as a datagram); false when the packet must take another carrier.
bool send_via_native_tunnel(NativeTunnelRegistry& registry, std::string_view scope, std::string_view peer,
                            const Packet& packet);
bool send_via_native_tunnel(std::string_view scope, std::string_view peer, const Packet& packet);

// Both flags false at once; inside the runtime a task closes the connection.
void close_native_tunnel_peer(const std::shared_ptr<NativeTunnelPeer>& record);
void close_scope_native_tunnel_peers(NativeTunnelRegistry& registry, std::string_view scope);
void close_scope_native_tunnel_peers(std::string_view scope);
void retain_allowed_native_tunnel_peers(NativeTunnelRegistry& registry, std::string_view scope,
                                        const std::set<std::string>& allowed);
void retain_allowed_native_tunnel_peers(std::string_view scope, const std::set<std::string>& allowed);

// ---- Making peers ---------------------------------------------------------------------------

// What a peer's tasks and callbacks reach: the runtime, the tunnel state and the
// packet sink of the incoming-packet handler, the page's event, the stack, the registry.
struct NativeTunnelContext {
  TunnelEnv env;
  std::shared_ptr<TunnelState> state;
  PacketSink sink;
  // Emits "native-tunnel-event" to the window "main"; a failure is ignored.
  std::function<void(const OrderedJson& payload)> emit;
  std::shared_ptr<TunnelStack> stack;
  std::shared_ptr<NativeTunnelRegistry> registry;
};

Result<std::shared_ptr<NativeTunnelPeer>> create_native_tunnel_peer(const NativeTunnelContext& context,
                                                                    const std::string& scope,
                                                                    const std::string& peer, const std::string& id,
                                                                    std::vector<rtc::IceServerEntry> servers,
                                                                    bool relay_only);

// ---- Commands (the window check and the argument reading are the dispatcher's) ----------

struct NativeTunnelArgs {
  std::string scope;
  std::string peer;
  std::vector<rtc::IceServerEntry> ice_servers;
  bool relay_only = false;
};

// Null (nullopt) or an offer signal.
boost::asio::awaitable<Result<std::optional<TunnelSignal>>> connect_native_tunnel_peer(NativeTunnelContext context,
                                                                                      NativeTunnelArgs args);
// An answer signal for an offer, null for the other kinds.
boost::asio::awaitable<Result<std::optional<TunnelSignal>>> signal_native_tunnel_peer(NativeTunnelContext context,
                                                                                     NativeTunnelArgs args,
                                                                                     TunnelSignal signal);

}  // namespace pexolan::tunnels
