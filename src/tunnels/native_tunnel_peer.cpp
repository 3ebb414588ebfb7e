// Making a native peer: its connection and two channels, the writer of each channel,
// the intake of the reliable channel, the handling of received frames, the local
// candidate events and the reaction to the connection's states.
#include "tunnels/native_tunnel.h"

#include <nlohmann/json.hpp>
#include "tunnels/native_tunnel_queue.h"

#include "platform/rtc/peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace pexolan::tunnels {

namespace asio = boost::asio;
using native_detail::BoundedQueue;
using native_detail::QueueReceiver;

namespace {

// What the channel handlers and the intake hand received packets to.
struct Delivery {
  TunnelEnv env;
  std::shared_ptr<TunnelState> state;
  PacketSink sink;
  std::string scope;
  std::string peer;

  void handle(Packet packet) const {
    (void)handle_tunnel_packet(env, state, scope, peer, std::move(packet), sink);
  }
};

asio::awaitable<void> run_native_tunnel_writer(QueueReceiver<Frame> frames, OpenFlag open,
                                               std::shared_ptr<TunnelChannel> channel) {
  for (;;) {
    std::optional<Frame> frame = co_await frames.next();
    if (!frame) co_return;
    if (!open->load()) continue;
    if (auto sent = co_await channel->send(std::move(*frame)); !sent) {
      open->store(false);
      co_return;  // what is still queued goes with the queue
    }
  }
}

asio::awaitable<void> run_native_tunnel_intake(QueueReceiver<Packet> packets, Delivery delivery) {
  for (;;) {
    std::optional<Packet> packet = co_await packets.next();
    if (!packet) co_return;
    delivery.handle(std::move(*packet));
  }
}

void handle_datagram_tunnel_message(const Delivery& delivery, std::span<const std::uint8_t> message) {
  // Anything but a datagram frame is noise here, the keep-alive byte included.
  if (message.empty() || message[0] != kDatagramFrameTag) return;
  auto packet = decode_tunnel_frame(message);
  if (!packet) return;
  delivery.handle(std::move(*packet));
}

void queue_reliable_tunnel_message(BoundedQueue<Packet>& intake, std::span<const std::uint8_t> message) {
  auto packet = decode_tunnel_frame(message);
  if (!packet) return;
  (void)intake.put_wait(std::move(*packet));  // dropped once the intake has ended
}

// A local candidate as the page's RTCIceCandidateInit, or nothing for a line that is
// not a candidate.
std::optional<IceCandidateInit> candidate_init(const std::string& line) {
  std::string_view text = line;
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (!rtc::parse_candidate_line(text)) return std::nullopt;
  IceCandidateInit out;
  out.candidate = text.starts_with("candidate:") ? std::string(text) : "candidate:" + std::string(text);
  out.sdp_mid = "0";
  out.sdp_mline_index = 0;
  return out;
}

void emit_tunnel_candidate(const std::function<void(const OrderedJson&)>& emit, const std::string& scope,
                           const std::string& peer, const std::string& id, const std::string& line) {
  auto candidate = candidate_init(line);
  if (!candidate || !emit) return;
  TunnelSignal signal{id, "ice", std::nullopt, std::move(*candidate)};
  emit(write_native_tunnel_event(NativeTunnelEvent{scope, peer, std::move(signal)}));
}

struct StateWatch {
  std::weak_ptr<NativeTunnelRegistry> registry;
  std::string scope;
  std::string peer;
  std::string id;
  OpenFlag reliable_open;
  OpenFlag datagram_open;

  void operator()(rtc::ConnectionState state) const {
    switch (state) {
      case rtc::ConnectionState::Disconnected:
        reliable_open->store(false);
        datagram_open->store(false);
        return;
      case rtc::ConnectionState::Failed:
      case rtc::ConnectionState::Closed: {
        reliable_open->store(false);
        datagram_open->store(false);
        // Released without a close request: the connection is gone already.
        if (auto table = registry.lock()) (void)table->remove_if_id(scope, peer, id);
        return;
      }
      default:
        return;
    }
  }
};

// The channel handlers of one channel: the flag follows open and close; datagram
// messages are handled where they arrive, reliable ones go through the intake.
void attach_tunnel_channel_handlers(const Delivery& delivery, TunnelChannelHandlers& handlers, OpenFlag open,
                                    bool datagram, std::shared_ptr<BoundedQueue<Packet>> intake,
                                    std::shared_ptr<std::atomic<std::uint64_t>> max_message,
                                    std::weak_ptr<TunnelConnection> connection) {
  handlers.on_open = [open, max_message, connection, executor = delivery.env.executor] {
    open->store(true);
    // The open handler runs on the stack's thread, which must not call back into the
    // stack: the transport's size is read from the runtime.
    asio::post(executor, [max_message, connection] {
      if (auto c = connection.lock()) {
        if (auto size = c->max_message_size()) max_message->store(*size);
      }
    });
  };
  handlers.on_close = [open] { open->store(false); };
  if (datagram) {
    handlers.on_message = [delivery](std::span<const std::uint8_t> message) {
      handle_datagram_tunnel_message(delivery, message);
    };
  } else {
    handlers.on_message = [intake](std::span<const std::uint8_t> message) {
      queue_reliable_tunnel_message(*intake, message);
    };
  }
}

}  // namespace

Result<std::shared_ptr<NativeTunnelPeer>> create_native_tunnel_peer(const NativeTunnelContext& context,
                                                                    const std::string& scope,
                                                                    const std::string& peer, const std::string& id,
                                                                    std::vector<rtc::IceServerEntry> servers,
                                                                    bool relay_only) {
  auto record = std::make_shared<NativeTunnelPeer>();
  record->id = id;
  record->executor = context.env.executor;

  TunnelConnectionEvents events;
  events.local_candidate = [emit = context.emit, scope, peer, id](std::optional<std::string> line) {
    if (line) emit_tunnel_candidate(emit, scope, peer, id, *line);
  };
  events.state = StateWatch{context.registry, scope, peer, id, record->reliable_open, record->datagram_open};
  auto connection = context.stack->connect(std::move(servers), relay_only, std::move(events));
  if (!connection) return connection.error();
  record->connection = *connection;

  const Delivery delivery{context.env, context.state, context.sink, scope, peer};
  auto intake = std::make_shared<BoundedQueue<Packet>>(kIntakeQueuePackets);
  TunnelChannelHandlers reliable_handlers, datagram_handlers;
  attach_tunnel_channel_handlers(delivery, reliable_handlers, record->reliable_open, false, intake,
                                 record->max_message, *connection);
  attach_tunnel_channel_handlers(delivery, datagram_handlers, record->datagram_open, true, intake,
                                 record->max_message, *connection);
  // Both sides make the channels alike, so neither announces them in band; the
  // handlers run on the stack's thread (no task switch per datagram, and a full
  // intake holds the far side back).
  rtc::DataChannelInit reliable_init{kReliableLabel, true, std::nullopt, kReliableChannelId, true};
  rtc::DataChannelInit datagram_init{kDatagramLabel, false, 0, kDatagramChannelId, true};
  auto reliable = (*connection)->create_channel(reliable_init, std::move(reliable_handlers));
  if (!reliable) return reliable.error();
  auto datagram = (*connection)->create_channel(datagram_init, std::move(datagram_handlers));
  if (!datagram) return datagram.error();

  auto reliable_queue = std::make_shared<BoundedQueue<Frame>>(kReliableQueueFrames);
  auto datagram_queue = std::make_shared<BoundedQueue<Frame>>(kDatagramQueueFrames);
  record->reliable_queue = FrameSender(reliable_queue);
  record->datagram_queue = FrameSender(datagram_queue);
  record->intake = IntakeCloser(intake);

  auto start = [&](auto task_of, auto queue) {
    auto strand = asio::make_strand(context.env.executor);
    auto wake = std::make_shared<StrandWake>(strand);
    asio::co_spawn(strand, task_of(QueueReceiver(std::move(queue), std::move(wake))), asio::detached);
  };
  start([&](QueueReceiver<Frame> r) { return run_native_tunnel_writer(std::move(r), record->reliable_open, *reliable); },
        reliable_queue);
  start([&](QueueReceiver<Frame> r) { return run_native_tunnel_writer(std::move(r), record->datagram_open, *datagram); },
        datagram_queue);
  start([&](QueueReceiver<Packet> r) { return run_native_tunnel_intake(std::move(r), delivery); }, intake);
  return record;
}

}  // namespace pexolan::tunnels
