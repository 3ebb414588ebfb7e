// Arbitrary packet sequences fed to one live exporting session on the manual clock:
// never crash or hang, and the registry stays consistent (at most one session of the
// input, none once it was closed).
#include "fuzz_check.h"
#include "common/runtime.h"
#include "tunnels/port_tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <tuple>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

using pexolan::fuzzing::check;
using namespace pexolan;
using namespace pexolan::tunnels;
namespace asio = boost::asio;

namespace {

// Setup and the open packets share these ids, so an open names an export and generation that are
// configured.
const std::string kScope(32, 'c');
const std::string kExport(32, 'e');
const std::string kGeneration(32, '1');

// One environment for the whole run: runtime, clock, tick, and a service that
// accepts every connection and reads it to its end.
struct Environment {
  // Declared first, so it is built before the members that take its executor and destroyed after
  // them.
  Runtime runtime{2, 1};
  std::shared_ptr<win::ManualClock> clock = std::make_shared<win::ManualClock>();
  std::shared_ptr<ManualTick> tick = std::make_shared<ManualTick>();
  TunnelEnv env{runtime.executor(), clock, tick};
  std::shared_ptr<TunnelState> state = std::make_shared<TunnelState>();
  // Port 0 lets the system pick a free port; the constructor reads the real one back for the
  // export.
  asio::ip::tcp::acceptor acceptor{runtime.executor(), {asio::ip::address_v4::loopback(), 0}};
  // Discards each outgoing event but reports it as carried, so sending never fails here.
  PacketSink sink = [](PortTunnelEvent) -> Result<Carrier> { return Carrier::Native; };
  std::uint64_t inputs = 0;

  // The state gets the same clock and tick as env, so one advance in the input loop moves both.
  Environment() {
    state->clock = clock;
    state->tick = tick;
    check(static_cast<bool>(configure_port_tunnels(
        *state, kScope, {Export{kExport, "sink", acceptor.local_endpoint().port(), "tcp", kGeneration}}, {"p"})));
    runtime.spawn(serve());
  }

  // This endless coroutine uses members through this, which stays valid because the environment is
  // never deleted.
  asio::awaitable<void> serve() {
    for (;;) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(runtime.executor());
      co_await acceptor.async_accept(*socket, asio::use_awaitable);
      // The socket is a parameter, not a capture: parameters live in the coroutine frame, while
      // captures would die with the temporary lambda.
      runtime.spawn([](std::shared_ptr<asio::ip::tcp::socket> s) -> asio::awaitable<void> {
        std::vector<char> buffer(65536);
        // as_tuple returns the end of the stream as an error code instead of throwing, so the loop
        // simply ends.
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        while (!ec) {
          std::tie(ec, n) = co_await s->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        }
      }(socket));
    }
  }
};

// Sums over all counters of the scope, so a session left by an earlier input would count too.
std::size_t sessions(TunnelState& state) {
  auto status = get_port_tunnel_status(state, kScope);
  check(static_cast<bool>(status));
  std::size_t n = 0;
  for (const auto& [key, c] : status->counters) n += c.sessions;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Environment* environment = new Environment();  // lives for the whole run
  Environment& e = *environment;
  std::string session = std::to_string(++e.inputs);
  // Pads to 32 characters: input 7 becomes 31 zeros and a 7. A 64-bit number has at most 20
  // digits, so the subtraction cannot wrap.
  session = std::string(32 - session.size(), '0') + session;
  const Packet open = Packet::open(session, kExport, kGeneration, "tcp");
  check(static_cast<bool>(handle_tunnel_packet(e.env, e.state, kScope, "p", open, e.sink)));
  std::span<const std::uint8_t> input(data, size);
  // Two bytes make one step, at most 128 steps; an odd last byte is ignored.
  for (std::size_t i = 0; i + 2 <= input.size() && i < 256; i += 2) {
    const std::uint8_t op = input[i];
    const std::uint8_t arg = input[i + 1];
    Packet packet;
    switch (op % 8) {
      case 0: packet = Packet::ready(session); break;
      // The remainder keeps numbers within 0 to 3, so repeats and gaps come up often. An arg of 6
      // gives number 2 with 6 bytes.
      case 1: packet = Packet::stream_data(session, arg % 4, Bytes(arg, 'd')); break;
      case 2: packet = Packet::datagram(session, arg, Bytes(arg % 3, 'g')); break;
      case 3: packet = Packet::ack(session, arg % 4); break;
      case 4: packet = Packet::end(session); break;
      case 5: packet = Packet::close(session); break;
      // Reopens the same id; an even arg asks for udp, which differs from the configured tcp.
      case 6: packet = Packet::open(session, kExport, kGeneration, arg % 2 ? "tcp" : "udp"); break;
      default:
        // Time moves before the tick fires, so whatever the tick wakes sees the new time.
        e.clock->advance(std::chrono::seconds(arg % 32));
        e.tick->fire();
        continue;
    }
    (void)handle_tunnel_packet(e.env, e.state, kScope, "p", std::move(packet), e.sink);
    check(sessions(*e.state) <= 1);
  }
  // Runs even if the input already closed the session; the state is shared, so nothing may remain
  // for the next input.
  close_tunnel_session(*e.state, kScope, "p", session);
  check(sessions(*e.state) == 0);
  return 0;
}
