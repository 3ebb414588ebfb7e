// Two tunnel sides in one process: each side's packet sink hands the packet to the
// other side's handler, on a manual clock and a manual tick. A tap may look at, or
// drop, every packet that crosses.
#pragma once

#include "common/runtime.h"
#include "tunnels/port_tunnel.h"

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pexolan::testing {

struct TunnelTwin {
  // 'a' is the forwarding side, 'b' exports.
  struct Crossing {
    char from;
    tunnels::Packet packet;  // without its bytes
    std::size_t bytes = 0;   // how many it carried
  };
  using Tap = std::function<bool(char from, const tunnels::Packet&)>;  // false: dropped

  inline static const std::string kScope = std::string(32, 'c');
  inline static const std::string kExport = std::string(32, 'e');
  inline static const std::string kGeneration = std::string(32, '1');

  Runtime runtime{2, 2};
  std::shared_ptr<win::ManualClock> clock = std::make_shared<win::ManualClock>();
  std::shared_ptr<tunnels::ManualTick> tick = std::make_shared<tunnels::ManualTick>();
  tunnels::TunnelEnv env{runtime.executor(), clock, tick};
  std::shared_ptr<tunnels::TunnelState> a = side();
  std::shared_ptr<tunnels::TunnelState> b = side();
  tunnels::PacketSink sink_a = [this](tunnels::PortTunnelEvent e) { return cross('a', std::move(e)); };
  tunnels::PacketSink sink_b = [this](tunnels::PortTunnelEvent e) { return cross('b', std::move(e)); };

  std::mutex mutex;
  Tap tap;
  // The carrier both sinks answer for what crosses.
  tunnels::Carrier carrier = tunnels::Carrier::Native;
  std::vector<Crossing> crossings;

  ~TunnelTwin() {
    tunnels::stop_port_tunnels(*a, kScope);
    tunnels::stop_port_tunnels(*b, kScope);
    runtime.stop();
  }

  std::shared_ptr<tunnels::TunnelState> side() {
    auto state = std::make_shared<tunnels::TunnelState>();
    state->clock = clock;
    state->tick = tick;
    return state;
  }

  Result<tunnels::Carrier> cross(char from, tunnels::PortTunnelEvent event) {
    {
      std::lock_guard lock(mutex);
      // Kept without its bytes: what crossed, not what it carried.
      tunnels::Packet summary;
      summary.kind = event.packet.kind;
      summary.session = event.packet.session;
      summary.sequence = event.packet.sequence;
      crossings.push_back({from, std::move(summary), event.packet.data.size()});
      if (tap && !tap(from, event.packet)) return carrier;
    }
    auto& to = from == 'a' ? b : a;
    const char* sender = from == 'a' ? "peer-a" : "peer-b";
    // What the receiving side makes of a packet never travels back to the sender: it
    // answers only with packets of its own (a "close" for an ended session).
    (void)tunnels::handle_tunnel_packet(env, to, event.scope, sender, std::move(event.packet),
                                        from == 'a' ? sink_b : sink_a);
    return carrier;
  }

  void set_tap(Tap t) {
    std::lock_guard lock(mutex);
    tap = std::move(t);
  }

  std::size_t count(char from, tunnels::PacketKind kind) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& c : crossings) n += c.from == from && c.packet.kind == kind;
    return n;
  }

  // The session of the first "open" that crossed ("" before one did).
  std::string first_session() {
    std::lock_guard lock(mutex);
    for (const auto& c : crossings) {
      if (c.packet.kind == tunnels::PacketKind::Open) return c.packet.session;
    }
    return {};
  }

  // The last crossing of that kind from that side.
  std::optional<Crossing> last(char from, tunnels::PacketKind kind) {
    std::lock_guard lock(mutex);
    for (auto c = crossings.rbegin(); c != crossings.rend(); ++c) {
      if (c->from == from && c->packet.kind == kind) return *c;
    }
    return std::nullopt;
  }

  // Configures both sides for one export on 127.0.0.1:`service_port` and opens a forward
  // to it on `local_port` (0: any free port).
  Result<tunnels::TunnelForward> open(const std::string& protocol, std::uint16_t service_port,
                                      std::uint16_t local_port = 0) {
    tunnels::Export target{kExport, "service", service_port, protocol, kGeneration};
    if (auto r = tunnels::configure_port_tunnels(*b, kScope, {target}, {"peer-a"}); !r) return r.error();
    if (auto r = tunnels::configure_port_tunnels(*a, kScope, {}, {"peer-b"}); !r) return r.error();
    return tunnels::connect_port_tunnel(env, a, kScope, "peer-b", target, local_port, sink_a);
  }

  std::uint64_t sessions(const tunnels::TunnelState& state) {
    auto status = tunnels::get_port_tunnel_status(const_cast<tunnels::TunnelState&>(state), kScope);
    std::uint64_t n = 0;
    for (const auto& [key, c] : status->counters) n += c.sessions;
    return n;
  }

  // Moves the clock on and ticks once the tunnel tasks follow the tick.
  void advance_and_tick(std::chrono::nanoseconds by) {
    clock->advance(by);
    tick->fire();
  }
};

}  // namespace pexolan::testing
