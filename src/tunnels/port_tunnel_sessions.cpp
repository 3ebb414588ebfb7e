// How sessions come to be: the handler of every packet a peer sends, the exporting
// side's task that reaches the exported service, and the forward tasks that turn
// local connections and UDP flows into sessions.
#include "tunnels/port_tunnel.h"

#include "common/panic.h"
#include "tunnels/tunnel_wake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <source_location>

namespace pexolan::tunnels {

namespace {

// Failures arrive as an error code in the result tuple instead of as an exception, so the accept
// and receive loops can test `ec` and still reach their cleanup.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Exported services are reached on loopback, and forwards bind to it as well, so a forward's port
// is not open to other machines.
const asio::ip::address_v4 kLoopback = asio::ip::address_v4::loopback();

QueueLimits limits_for(std::string_view protocol) {
  return protocol == "udp" ? QueueLimits::datagram_session() : QueueLimits::stream_session();
}

// Runs `task` on a strand of its own; an escaping exception is reported as a panic.
void spawn_on(asio::any_io_executor strand, asio::awaitable<void> task,
              std::source_location loc = std::source_location::current()) {
  // The default argument is evaluated where spawn_on is called, so a report names the line that
  // started the task and not this one.
  asio::co_spawn(std::move(strand), std::move(task), [loc](std::exception_ptr escaped) {
    if (escaped) report_escaped_exception(escaped, loc);
  });
}

asio::any_io_executor new_strand(const TunnelEnv& env) { return asio::make_strand(env.executor); }

// A forward's sender lives in its ForwardEntry, so dropping that entry counts as a stop just as
// raising the signal does.
bool stopped(const StopReceiver& stop) { return stop.raised() || stop.sender_gone(); }

// The forward's stop signal cancels the pending accept or receive of its socket.
template <class Io>
void cancel_on_stop(StopReceiver& stop, const std::shared_ptr<Io>& io, const asio::any_io_executor& strand) {
  // The waker may run on another thread, and asio sockets allow no concurrent use, so the cancel
  // is posted to the forward's strand. A stop raised just after the loop's check is not lost: the
  // post runs once the coroutine has suspended, when the accept or receive is already pending. The
  // weak pointer keeps the waker from holding the socket open.
  stop.set_waker([weak = std::weak_ptr<Io>(io), strand] {
    asio::post(strand, [weak] {
      boost::system::error_code ignored;
      if (auto held = weak.lock()) held->cancel(ignored);
    });
  });
}

// Connects to the exported service within the connect limit, checked on the tick.
asio::awaitable<Result<LocalTransport>> connect_export_target(const TunnelEnv& env, const std::string& protocol,
                                                              std::uint16_t port) {
  // Everything here runs on the session's own strand, including the connect handler and the tick's
  // wake, so the shared outcome needs no lock.
  auto strand = co_await asio::this_coro::executor;
  LocalTransport transport;
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint target(kLoopback, port);
  if (protocol != "tcp") {
    auto socket = std::make_shared<asio::ip::udp::socket>(strand);
    socket->open(asio::ip::udp::v4(), ec);
    // Port 0 lets the system choose the local port. Connecting the UDP socket then fixes the
    // service as its only partner, so datagrams from other senders are filtered out. No traffic
    // flows yet, and a missing service goes unnoticed here.
    if (!ec) socket->bind(asio::ip::udp::endpoint(kLoopback, 0), ec);
    if (!ec) socket->connect(asio::ip::udp::endpoint(kLoopback, port), ec);
    if (ec) co_return fail(ec.message());
    transport.udp = std::move(socket);
    co_return transport;
  }
  // The limit counts from before the task follows the tick.
  const auto started = env.clock->now();
  auto socket = std::make_unique<asio::ip::tcp::socket>(strand);
  auto wake = std::make_shared<StrandWake>(strand);
  // Must stay in scope until the loop is over, since ticks stop once the subscription is released.
  auto tick = wake->follow(*env.tick);
  // Every tick from here on counts, one that comes while the connect begins too.
  std::uint64_t ticks = wake->ticks();
  struct Outcome {
    bool finished = false;
    boost::system::error_code ec;
  };
  // Shared with the handler, which can outlive this coroutine's frame if the task is destroyed
  // while the connect is pending.
  auto outcome = std::make_shared<Outcome>();
  socket->async_connect(target, asio::bind_executor(strand, [outcome, wake](const boost::system::error_code& e) {
                          outcome->finished = true;
                          outcome->ec = e;
                          wake->notify_here();
                        }));
  bool timed_out = false;
  // Two things end a wait: the connect handler and a tick. The time is checked only when the tick
  // count has moved, so a timeout falls on the first tick past the limit, not at the exact moment.
  // After the cancel the loop keeps waiting until the handler has run, and later ticks are
  // ignored.
  while (!outcome->finished) {
    co_await wake->wait();
    if (timed_out || wake->ticks() == ticks) continue;
    ticks = wake->ticks();
    if (env.clock->now() - started > relay_limits::kConnectLimit) {
      timed_out = true;
      socket->cancel(ec);
    }
  }
  // Tested before the connect's own result: a connect that succeeds just as the limit cancels it
  // still counts as timed out, and its socket is closed on return.
  if (timed_out) co_return fail("connect timed out");
  if (outcome->ec) co_return fail(outcome->ec.message());
  socket->set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return fail(ec.message());
  transport.tcp = std::move(socket);
  co_return transport;
}

// Holds its own copies of the strings, because the task outlives the packet and the string views
// that handle_open was given.
struct ExportSession {
  std::string protocol;
  std::uint16_t port = 0;
  std::string scope;
  std::string peer;
  std::string session;
  std::string tunnel;
  SessionEnds ends;
  PacketSink sink;
  std::shared_ptr<TunnelState> state;
};

// The peer hears "ready" only after the local service has been reached. If the connect fails, the
// session was stopped meanwhile or "ready" can't be sent, the session is removed and the peer gets
// "close".
asio::awaitable<void> run_export_session(TunnelEnv env, ExportSession s) {
  auto transport = co_await connect_export_target(env, s.protocol, s.port);
  if (transport && !s.ends.stop.raised() &&
      send_tunnel_packet(s.sink, s.scope, s.peer, Packet::ready(s.session))) {
    // The relay takes over the session's ends from here, so the cleanup below is skipped once it
    // has run. The final flag is true on the exporting side and false for both kinds of forward.
    RelayInputs inputs{std::move(*transport), s.scope, s.peer, s.session, s.tunnel, s.state, std::move(s.ends), s.sink,
                       true};
    co_await run_tunnel_relay(std::move(env), std::move(inputs));
    co_return;
  }
  close_tunnel_session(*s.state, s.scope, s.peer, s.session);
  (void)send_session_close(*s.state, s.sink, s.scope, s.peer, s.session);
}

struct ForwardInputs {
  std::string scope;
  std::string peer;
  std::string forward_id;
  std::string export_id;
  std::string generation;
  StopReceiver stop;
  std::shared_ptr<TunnelState> state;
  PacketSink sink;
};

// A new session of the forward: registered, announced with "open".
Result<SessionEnds> open_forward_session(ForwardInputs& f, const std::string& session, const char* protocol) {
  // Registration comes before "open" is sent, because the peer's "ready" can arrive at once and is
  // deliverable only to a registered session. If the send fails, the registration is taken back.
  auto ends = register_tunnel_connection(*f.state, f.scope, f.peer, session, f.forward_id, f.generation, true,
                                         limits_for(protocol));
  if (!ends) return ends.error();
  if (auto sent = send_tunnel_packet(f.sink, f.scope, f.peer, Packet::open(session, f.export_id, f.generation, protocol));
      !sent) {
    close_tunnel_session(*f.state, f.scope, f.peer, session);
    return sent.error();
  }
  return ends;
}

asio::awaitable<void> run_tcp_forward(TunnelEnv env, ForwardInputs f, std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  auto strand = co_await asio::this_coro::executor;
  cancel_on_stop(f.stop, acceptor, strand);
  // One refused session costs only its own connection: `continue` destroys the accepted socket and
  // the loop goes on. A stop, an accept error or a failure to make an id ends the whole forward.
  while (!stopped(f.stop)) {
    auto session_strand = new_strand(env);
    // A socket's executor is fixed when it is built, so the session's strand is made before the
    // accept. The accept loop stays on the forward's strand while each relay runs on its own.
    auto socket = std::make_unique<asio::ip::tcp::socket>(session_strand);
    auto [ec] = co_await acceptor->async_accept(*socket, kNoThrow);
    // The stop is tested again because an accept may already have succeeded when the cancel
    // arrives, and then `ec` shows no error.
    if (stopped(f.stop) || ec) break;
    auto session = new_forward_id();
    if (!session) break;
    boost::system::error_code ignored;
    socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    auto ends = open_forward_session(f, *session, "tcp");
    if (!ends) continue;
    LocalTransport transport;
    transport.tcp = std::move(socket);
    RelayInputs inputs{std::move(transport), f.scope, f.peer, *session, f.forward_id, f.state, std::move(*ends), f.sink,
                       false};
    spawn_on(session_strand, run_tunnel_relay(env, std::move(inputs)));
  }
  // Needed when the loop ends by itself too: a leftover entry would keep counting towards
  // kMaxForwards. Sessions already accepted own their sockets and are not closed by the acceptor.
  remove_tunnel_forward(*f.state, f.scope, f.forward_id);
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

asio::awaitable<void> run_udp_forward(TunnelEnv env, ForwardInputs f, std::shared_ptr<asio::ip::udp::socket> socket) {
  auto strand = co_await asio::this_coro::executor;
  cancel_on_stop(f.stop, socket, strand);
  Bytes buffer(relay_limits::kUdpReadSize);
  UdpFlows flows;
  while (!stopped(f.stop)) {
    asio::ip::udp::endpoint sender;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), sender, kNoThrow);
    if (stopped(f.stop) || ec) break;
    // A datagram must cross whole, so one that is too large for a packet is dropped instead of
    // split.
    if (n > kMaxPacketData) continue;
    // Runs before the lookup, so a sender whose flow was just removed gets a new session for this
    // same datagram.
    prune_udp_flows(*f.state, f.scope, f.peer, flows);
    auto flow = flows.find(sender);
    if (flow == flows.end()) {
      auto session = new_forward_id();
      if (!session) break;
      auto ends = open_forward_session(f, *session, "udp");
      if (!ends) continue;
      LocalTransport transport;
      // All sessions of the forward share the one bound socket; `udp_peer` tells the relay which
      // local sender its replies belong to.
      transport.udp = socket;
      transport.udp_peer = sender;
      RelayInputs inputs{std::move(transport), f.scope, f.peer, *session, f.forward_id, f.state, std::move(*ends),
                         f.sink, false};
      spawn_on(new_strand(env), run_tunnel_relay(env, std::move(inputs)));
      // The datagram that opened the flow takes the same delivery path below as later ones.
      flow = flows.emplace(sender, *session).first;
    }
    (void)deliver_session_message(*f.state, f.scope, f.peer, flow->second,
                                  SessionMessage::local_datagram(Bytes(buffer.begin(), buffer.begin() + n)));
  }
  remove_tunnel_forward(*f.state, f.scope, f.forward_id);
  boost::system::error_code ignored;
  socket->close(ignored);
}

// Success means only that the session is registered and its task started. How the connect went
// reaches the peer later, as "ready" or "close".
Result<void> handle_open(const TunnelEnv& env, const std::shared_ptr<TunnelState>& state, std::string_view scope,
                         std::string_view peer, Packet& packet, const PacketSink& sink) {
  std::uint16_t port = 0;
  {
    auto guard = state->table->lock();
    if (!guard) return fail(kPoisoned);
    auto found = (*guard)->find(std::string(scope));
    if (found == (*guard)->end()) return fail("Tunnel is closed");
    const TunnelScope& entry = found->second;
    if (!entry.peers.contains(std::string(peer))) return fail("Peer unavailable");
    auto e = entry.exports.find(packet.tunnel);
    const Export* matched =
        export_matches(e == entry.exports.end() ? nullptr : &e->second, packet.generation, packet.protocol);
    if (matched == nullptr) return fail("Tunnel is disabled");
    // The port is copied out because `matched` points into the table and must not be used once the
    // lock is released.
    port = matched->port;
  }
  auto ends = register_tunnel_connection(*state, scope, peer, packet.session, packet.tunnel, packet.generation, false,
                                         limits_for(packet.protocol));
  if (!ends) return ends.error();
  ExportSession session{std::move(packet.protocol), port, std::string(scope), std::string(peer), packet.session,
                        std::move(packet.tunnel), std::move(*ends), sink, state};
  spawn_on(new_strand(env), run_export_session(env, std::move(session)));
  return ok();
}

}  // namespace

// "Open" and "close" act on the session table directly, while the other kinds become a message for
// a session that must already exist. The ids are checked before any of them is used as a key.
Result<void> handle_tunnel_packet(const TunnelEnv& env, const std::shared_ptr<TunnelState>& state,
                                  std::string_view scope, std::string_view peer, Packet packet,
                                  const PacketSink& sink) {
  if (!is_tunnel_id(scope) || !is_peer_id(peer) || !is_tunnel_id(packet.session)) return fail("Invalid tunnel packet");
  SessionMessage message;
  switch (packet.kind) {
    case PacketKind::Open:
      return handle_open(env, state, scope, peer, packet, sink);
    case PacketKind::Close:
      // A "close" gets no answer, so the two sides can't send it back and forth.
      close_tunnel_session(*state, scope, peer, packet.session);
      return ok();
    case PacketKind::Ready:
      message = SessionMessage::ready();
      break;
    case PacketKind::Data:
    case PacketKind::Datagram:
      if (packet.data.size() > kMaxPacketData) return fail(kPacketTooLarge);
      message = SessionMessage::data(std::move(packet.data), packet.sequence, packet.kind == PacketKind::Datagram);
      break;
    case PacketKind::Ack:
      message = SessionMessage::ack(packet.sequence);
      break;
    case PacketKind::End:
      message = SessionMessage::end();
      break;
  }
  auto delivered = deliver_session_message(*state, scope, peer, packet.session, std::move(message));
  if (delivered) return ok();
  // Packets of a session that ended while they were on their way all land here: the
  // peer hears "close" once, not once for each of them.
  close_tunnel_session(*state, scope, peer, packet.session);
  (void)send_session_close(*state, sink, scope, peer, packet.session);
  return delivered.error();
}

// The socket is bound before the forward is registered, so a port conflict leaves nothing in the
// table. If a later step fails, the last pointer to the socket goes away on return and frees the
// port.
Result<TunnelForward> connect_port_tunnel(const TunnelEnv& env, std::shared_ptr<TunnelState> state,
                                          std::string scope, std::string peer, const Export& target,
                                          std::uint16_t port, PacketSink sink) {
  if (!is_tunnel_id(target.id) || !is_tunnel_id(target.generation) ||
      (target.protocol != "tcp" && target.protocol != "udp")) {
    return fail("Invalid tunnel");
  }
  auto strand = new_strand(env);
  boost::system::error_code ec;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::shared_ptr<asio::ip::udp::socket> udp;
  std::uint16_t bound = 0;
  if (target.protocol == "tcp") {
    acceptor = std::make_shared<asio::ip::tcp::acceptor>(strand);
    const asio::ip::tcp::endpoint where(kLoopback, port);
    acceptor->open(where.protocol(), ec);
    // A fixed port must open again right after a disconnect, while the connections
    // it had linger in TIME_WAIT.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(where, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    auto local = acceptor->local_endpoint(ec);
    if (ec) return fail(ec.message());
    // Read back from the socket because `port` may be 0: the system then picks one, say 50123, and
    // the caller learns it from the returned forward.
    bound = local.port();
  } else {
    udp = std::make_shared<asio::ip::udp::socket>(strand);
    const asio::ip::udp::endpoint where(kLoopback, port);
    udp->open(where.protocol(), ec);
    if (!ec) udp->bind(where, ec);
    if (ec) return fail(ec.message());
    auto local = udp->local_endpoint(ec);
    if (ec) return fail(ec.message());
    bound = local.port();
  }
  auto id = new_forward_id();
  if (!id) return id.error();
  TunnelForward forward{*id, peer, target.id, bound, target.protocol};
  auto [stop_tx, stop_rx] = stop_signal();
  {
    auto guard = state->table->lock();
    if (!guard) return fail(kPoisoned);
    auto found = (*guard)->find(scope);
    if (found == (*guard)->end()) return fail("Tunnel is closed");
    // Checked under the same lock as the insertion, so two calls racing for the last free place
    // can't both get it.
    if (!found->second.peers.contains(peer) || found->second.forwards.size() >= kMaxForwards) {
      return fail("Peer unavailable or forward limit reached");
    }
    found->second.forwards.emplace(*id, ForwardEntry{forward, std::move(stop_tx)});
  }
  // `scope` and `peer` are moved only now, after the table lookup and the copy in `forward` are
  // done with them.
  ForwardInputs inputs{std::move(scope), std::move(peer), *id, target.id, target.generation, std::move(stop_rx),
                       std::move(state), std::move(sink)};
  if (acceptor) {
    // The task runs on the strand its acceptor was built on, the one to which cancel_on_stop posts
    // its cancel.
    spawn_on(strand, run_tcp_forward(env, std::move(inputs), std::move(acceptor)));
  } else {
    spawn_on(strand, run_udp_forward(env, std::move(inputs), std::move(udp)));
  }
  return forward;
}

}  // namespace pexolan::tunnels
