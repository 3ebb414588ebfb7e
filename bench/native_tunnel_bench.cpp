// Native tunnel peers against their stack, in one run on loopback:
//  1. the raw throughput of one reliable channel between two adapter peers with 16 KiB
//     messages (the writers' pacing: send, then wait for the low-water mark above the
//     high one), and the threads and resident memory one connected data-only peer
//     with the two tunnel channels adds;
//  2. iperf3 over TCP through a forward and export of two tunnel sides in this process
//     whose packets cross on native tunnel peers made by the tunnel module on the same
//     adapter settings: its rate against 1's (target >= 0.8, the stack being the limit),
//     with the threads and memory per tunnel peer once connected and after the transfer;
//  3. the same tunnel carrying one iperf3 stream and 31 at once (32 sessions with
//     iperf3's control connection, the registry's limit): the cost per MB of each.
// Packets the native peers do not take cross straight to the other side and are counted.
//
// The raw channel and iperf3 take turns for a number of rounds; the median ratio is the
// figure. The tunnel's far side answers nearly every data packet with an acknowledgement,
// which the raw channel does not carry, so each round also runs the raw channel with a
// 48-byte message sent back for every one received: the stack's cost of that traffic.
//
// Each run also reports what it cost: CPU time and context switches of this process
// (and, for iperf3, of its two processes) per MB carried, so a change of the path can
// be judged apart from how much of the machine the run got.
//
// Usage: bench_native_tunnel [seconds per run, default 4] [rounds, default 3] [iperf3 streams, default 4]
#include "bench_smoke.h"
#include "bench_usage.h"
#include "fixtures.h"
#include "requirements.h"

#include "common/runtime.h"
#include "platform/rtc/peer.h"
#include "tunnels/native_tunnel.h"
#include "tunnels/native_tunnel_rtc.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

using namespace pexolan;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIperf = "/usr/bin/iperf3";
// iperf3 adds a control connection to its streams: 31 streams fill the registry's 32
// sessions.
constexpr int kManyStreams = static_cast<int>(pexolan::tunnels::kMaxSessions) - 1;
const std::string kScope(32, 'b');
const std::string kExportId(32, 'e');
const std::string kGeneration(32, '1');

std::size_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// What a peer count adds to the process, from a baseline taken before.
struct Footprint {
  std::size_t threads = pexolan::testing::process_thread_count();
  std::size_t rss = rss_kib();
  std::string per_peer(std::size_t peers) const {
    return fmt::format("{:.1f} threads, {:.2f} MB resident",
                       (static_cast<double>(pexolan::testing::process_thread_count()) - static_cast<double>(threads)) /
                           static_cast<double>(peers),
                       (static_cast<double>(rss_kib()) - static_cast<double>(rss)) / static_cast<double>(peers) / 1024.0);
  }
};

using pexolan::bench::Usage;

// Both the raw pair and the tunnel peers: loopback candidates, the tunnel's watchdog.
rtc::PeerConfig loopback_settings(std::vector<rtc::IceServerEntry> servers, bool relay_only) {
  rtc::PeerConfig config;
  config.ice_servers = std::move(servers);
  config.relay_only = relay_only;
  config.accept_address = [](const boost::asio::ip::address& a) { return a.is_loopback(); };
  config.timeouts = tunnels::kNativeTunnelTimeouts;
  return config;
}

// ---- 1. The raw reliable channel -------------------------------------------------------------

struct RawSide {
  std::shared_ptr<rtc::Peer> peer;
  std::shared_ptr<rtc::DataChannel> reliable, datagram;
  std::mutex mutex;
  std::vector<std::string> candidates;
  std::atomic<std::uint64_t> received{0};
  // When set, each message received is answered with a small one, as the tunnel's
  // far side answers data with acknowledgements.
  std::atomic<bool> answer{false};
};

std::unique_ptr<RawSide> make_raw_side(Runtime& runtime) {
  auto side = std::make_unique<RawSide>();
  rtc::PeerConfig config = loopback_settings({}, false);
  config.keepalive_channel = tunnels::kDatagramLabel;
  rtc::PeerEvents events;
  RawSide* raw = side.get();
  events.local_candidate = [raw](std::optional<std::string> line) {
    if (!line) return;
    std::lock_guard lock(raw->mutex);
    raw->candidates.push_back(*line);
  };
  auto peer = rtc::Peer::create(runtime, runtime.executor(), std::move(config), std::move(events));
  if (!peer) throw std::runtime_error(peer.error().text());
  side->peer = *peer;
  rtc::ChannelHandlers count{[raw](std::vector<std::uint8_t> bytes, bool) {
                               raw->received += bytes.size();
                               if (raw->answer) (void)raw->reliable->send_binary(std::vector<std::uint8_t>(48, 0));
                             },
                             {},
                             {}};
  side->reliable = *side->peer->create_data_channel(
      {tunnels::kReliableLabel, true, std::nullopt, tunnels::kReliableChannelId, true}, count);
  side->datagram = *side->peer->create_data_channel(
      {tunnels::kDatagramLabel, false, 0, tunnels::kDatagramChannelId, true}, rtc::ChannelHandlers{});
  return side;
}

bool connect_raw(Runtime& runtime, RawSide& a, RawSide& b) {
  auto offer = runtime.block_on(a.peer->create_offer());
  if (!offer || !runtime.block_on(b.peer->set_remote_offer(*offer))) return false;
  auto answer = runtime.block_on(b.peer->create_answer());
  if (!answer || !runtime.block_on(a.peer->set_remote_answer(*answer))) return false;
  std::size_t from_a = 0, from_b = 0;
  return pexolan::testing::eventually([&] {
    std::vector<std::string> to_b, to_a;
    {
      std::lock_guard lock(a.mutex);
      for (; from_a < a.candidates.size(); ++from_a) to_b.push_back(a.candidates[from_a]);
    }
    {
      std::lock_guard lock(b.mutex);
      for (; from_b < b.candidates.size(); ++from_b) to_a.push_back(b.candidates[from_b]);
    }
    for (auto& c : to_b) (void)b.peer->add_remote_candidate(c, 0);
    for (auto& c : to_a) (void)a.peer->add_remote_candidate(c, 0);
    return a.reliable->is_open() && b.reliable->is_open() && a.datagram->is_open() && b.datagram->is_open();
  });
}

struct Rate {
  double bytes_per_second = -1;
  std::string cost;
  double cpu_ms_per_mb = 0;
  // This process alone: the tunnel's two sides without iperf3.
  double own_cpu_ms_per_mb = 0;
};

// Bytes per second one reliable channel carries for `run`, 16 KiB a message.
Rate raw_channel_rate(Runtime& runtime, RawSide& a, RawSide& b, std::chrono::seconds run) {
  const Usage usage;
  constexpr std::size_t kMessage = 16 * 1024;
  const std::vector<std::uint8_t> message(kMessage, 0x5a);
  const std::uint64_t received_before = b.received.load();
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    while (std::chrono::steady_clock::now() - started < run) {
      if (!a.reliable->send_binary(message)) co_return;
      sent += kMessage;
      if (a.reliable->buffered_amount() > tunnels::kChannelHighWater) {
        (void)co_await a.reliable->wait_buffered_below(tunnels::kChannelLowWater);
      }
    }
  }());
  (void)pexolan::testing::eventually([&] { return b.received.load() - received_before >= sent; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t arrived = b.received.load() - received_before;
  if (arrived < sent) fmt::print("  only {} of {} bytes arrived\n", arrived, sent);
  return {static_cast<double>(arrived) / seconds, usage.per_mb(static_cast<double>(arrived)),
          usage.cpu_ms_per_mb(static_cast<double>(arrived))};
}

// ---- 2. Two tunnel sides on native tunnel peers ----------------------------------------------

// A side of the tunnel: its state, its registry of native peers, and the context its
// commands and peers get. `far` names the other side as this side knows it.
struct TunnelSide {
  TunnelSide(Runtime& runtime, std::string far_name) : far(std::move(far_name)) {
    context.env = tunnels::TunnelEnv{runtime.executor(), state->clock, state->tick};
    context.state = state;
    context.stack = std::make_shared<tunnels::RtcTunnelStack>(runtime, loopback_settings);
    context.registry = registry;
    context.emit = [this](const OrderedJson& payload) {
      auto signal = tunnels::read_tunnel_signal_json(payload.at("signal").dump());
      if (!signal) return;
      std::lock_guard lock(mutex);
      candidates.push_back(std::move(*signal));
    };
  }

  std::vector<tunnels::TunnelSignal> take_candidates() {
    std::lock_guard lock(mutex);
    return std::exchange(candidates, {});
  }

  tunnels::NativeTunnelArgs args() const { return {kScope, far, {}, false}; }

  std::string far;
  std::shared_ptr<tunnels::TunnelState> state = std::make_shared<tunnels::TunnelState>();
  std::shared_ptr<tunnels::NativeTunnelRegistry> registry = std::make_shared<tunnels::NativeTunnelRegistry>();
  tunnels::NativeTunnelContext context;
  std::mutex mutex;
  std::vector<tunnels::TunnelSignal> candidates;
  std::atomic<std::uint64_t> crossed_outside{0};
  // What the side sent, by packet kind, and the bytes its data packets carried.
  std::array<std::atomic<std::uint64_t>, 7> sent{};
  std::atomic<std::uint64_t> data_bytes{0};

  std::string describe_sent() const {
    std::string out;
    for (std::size_t k = 0; k < sent.size(); ++k) {
      if (sent[k] == 0) continue;
      out += fmt::format("{}{} {}", out.empty() ? "" : ", ", sent[k].load(),
                         tunnels::packet_kind_name(static_cast<tunnels::PacketKind>(k)));
    }
    if (sent[static_cast<std::size_t>(tunnels::PacketKind::Data)] > 0) {
      out += fmt::format(" ({:.0f} bytes a data packet)",
                         static_cast<double>(data_bytes) / static_cast<double>(sent[static_cast<std::size_t>(tunnels::PacketKind::Data)]));
    }
    return out;
  }
};

// Each side's packets go through its native peer, or else straight to the other side.
void join_sinks(TunnelSide& a, TunnelSide& b) {
  auto sink_of = [](TunnelSide& from, TunnelSide& to) {
    return [&from, &to](tunnels::PortTunnelEvent event) -> Result<tunnels::Carrier> {
      ++from.sent[static_cast<std::size_t>(event.packet.kind)];
      if (event.packet.kind == tunnels::PacketKind::Data) from.data_bytes += event.packet.data.size();
      if (tunnels::send_via_native_tunnel(*from.registry, event.scope, event.peer, event.packet)) {
        return tunnels::Carrier::Native;
      }
      ++from.crossed_outside;
      auto handled = tunnels::handle_tunnel_packet(to.context.env, to.state, event.scope, to.far,
                                                   std::move(event.packet), to.context.sink);
      if (!handled) return handled.error();
      return tunnels::Carrier::Page;
    };
  };
  a.context.sink = sink_of(a, b);
  b.context.sink = sink_of(b, a);
}

// A offers, B answers, candidates both ways until A's connect says both channels are open.
bool connect_tunnel_peers(Runtime& runtime, TunnelSide& a, TunnelSide& b) {
  auto offer = runtime.block_on(tunnels::connect_native_tunnel_peer(a.context, a.args()));
  if (!offer || !*offer) return false;
  auto answer = runtime.block_on(tunnels::signal_native_tunnel_peer(b.context, b.args(), **offer));
  if (!answer || !*answer) return false;
  if (!runtime.block_on(tunnels::signal_native_tunnel_peer(a.context, a.args(), **answer))) return false;
  return pexolan::testing::eventually([&] {
    for (auto& c : a.take_candidates()) (void)runtime.block_on(tunnels::signal_native_tunnel_peer(b.context, b.args(), c));
    for (auto& c : b.take_candidates()) (void)runtime.block_on(tunnels::signal_native_tunnel_peer(a.context, a.args(), c));
    auto again = runtime.block_on(tunnels::connect_native_tunnel_peer(a.context, a.args()));
    return again && !*again;
  });
}

// Closes the side's peers and waits for their connections to end, so no callback of
// theirs outlives the side.
void close_peers(Runtime& runtime, TunnelSide& side) {
  for (auto& record : side.registry->take_scope(kScope, nullptr)) {
    tunnels::close_native_tunnel_peer(record);
    (void)runtime.block_on(record->connection->close());
  }
}

std::uint16_t free_tcp_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// Whether something listens on 127.0.0.1:port (a line of /proc/net/tcp in state 0A).
bool listening_on(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address == local && state == "0A") return true;
  }
  return false;
}

// iperf3's received rate in bytes per second through 127.0.0.1:`forward`, whose far end
// is an iperf3 server on `server_port`; negative when a run failed.
Rate iperf_rate(std::uint16_t forward, std::uint16_t server_port, std::chrono::seconds run, int streams) {
  const Usage usage;
  pexolan::testing::ProcessResult server_result;
  std::thread server([&] {
    server_result = pexolan::testing::run_process(
        kIperf, {"-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(server_port)}, {}, {}, run + 60s);
  });
  bool join_done = false;
  struct Join {
    std::thread& t;
    bool& done;
    ~Join() {
      if (!done) t.join();
    }
  } join{server, join_done};
  if (!pexolan::testing::eventually([&] { return listening_on(server_port); })) {
    fmt::print("  iperf3 -s did not listen\n");
    return {};
  }
  auto client = pexolan::testing::run_process(
      kIperf, {"-c", "127.0.0.1", "-p", std::to_string(forward), "-t", std::to_string(run.count()), "-P",
               std::to_string(streams), "-J"},
      {}, {}, run + 60s);
  if (client.exit_code != 0) {
    fmt::print("  iperf3 -c failed ({}): {}{}\n", client.exit_code, client.out, client.err);
    return {};
  }
  auto report = nlohmann::json::parse(client.out, nullptr, false);
  if (report.is_discarded() || !report["end"]["sum_received"].is_object()) {
    fmt::print("  iperf3 wrote no report: {}\n", client.out);
    return {};
  }
  const double rate = report["end"]["sum_received"]["bits_per_second"].get<double>() / 8;
  server.join();  // the server's usage counts once it is waited for
  join_done = true;
  const double carried = report["end"]["sum_received"]["bytes"].get<double>();
  return {rate, usage.per_mb(carried), usage.cpu_ms_per_mb(carried), usage.own_cpu_ms_per_mb(carried)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds run(argc > 1 ? std::atoi(argv[1]) : pexolan::bench::pick(4, 1));
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : pexolan::bench::pick(3, 1);
  const int streams = argc > 3 ? std::atoi(argv[3]) : 4;
  if (::access(kIperf, X_OK) != 0) {
    fmt::print("{} is missing\n", kIperf);
    return pexolan::testing::missing_exit_code();
  }
  Runtime runtime(4, 4);
  {
    // The stack's process-wide threads and libraries come with the first pair.
    auto a = make_raw_side(runtime), b = make_raw_side(runtime);
    if (!connect_raw(runtime, *a, *b)) return 1;
    (void)runtime.block_on(a->peer->close());
    (void)runtime.block_on(b->peer->close());
  }

  const Footprint before_raw;
  auto raw_a = make_raw_side(runtime), raw_b = make_raw_side(runtime);
  if (!connect_raw(runtime, *raw_a, *raw_b)) {
    fmt::print("the raw pair did not connect\n");
    return 1;
  }
  fmt::print("per connected data-only peer: {}\n", before_raw.per_peer(2));

  const Footprint before_tunnel;
  TunnelSide a(runtime, "peer-b"), b(runtime, "peer-a");
  join_sinks(a, b);
  if (!connect_tunnel_peers(runtime, a, b)) {
    fmt::print("the native tunnel peers did not open\n");
    return 1;
  }
  fmt::print("per connected native tunnel peer: {}\n", before_tunnel.per_peer(2));
  const std::uint16_t server_port = free_tcp_port();
  const tunnels::Export target{kExportId, "iperf3", server_port, "tcp", kGeneration};
  if (!tunnels::configure_port_tunnels(*b.state, kScope, {target}, {"peer-a"}) ||
      !tunnels::configure_port_tunnels(*a.state, kScope, {}, {"peer-b"})) {
    fmt::print("the tunnel sides refused their settings\n");
    return 1;
  }
  auto forward = tunnels::connect_port_tunnel(a.context.env, a.state, kScope, "peer-b", target, 0, a.context.sink);
  if (!forward) {
    fmt::print("no forward: {}\n", forward.error().text());
    return 1;
  }

  // The two alternate, so a change in the machine's load falls on both alike.
  std::vector<double> ratios, answered_ratios;
  bool failed = false;
  for (int round = 1; round <= rounds && !failed; ++round) {
    const Rate raw_run = raw_channel_rate(runtime, *raw_a, *raw_b, run);
    raw_b->answer = true;
    const Rate answered_run = raw_channel_rate(runtime, *raw_a, *raw_b, run);
    raw_b->answer = false;
    const Rate tunnel_run = iperf_rate(forward->port, server_port, run, streams);
    const double raw = raw_run.bytes_per_second, answered = answered_run.bytes_per_second,
                 tunnel = tunnel_run.bytes_per_second;
    failed = tunnel <= 0 || raw <= 0 || answered <= 0;
    if (failed) break;
    ratios.push_back(tunnel / raw);
    answered_ratios.push_back(tunnel / answered);
    fmt::print("round {}: raw reliable channel, 16 KiB messages {:.1f} MB/s ({:.1f} MB/s with a 48-byte answer to "
               "each); iperf3 TCP -P {} through the native tunnel {:.1f} MB/s; ratio {:.3f} ({:.3f} against the "
               "answered channel)\n",
               round, raw / 1e6, answered / 1e6, streams, tunnel / 1e6, tunnel / raw, tunnel / answered);
    fmt::print("  cost: raw {}; answered {}; tunnel with iperf3 {}\n", raw_run.cost, answered_run.cost,
               tunnel_run.cost);
  }
  // Scaling: the same tunnel with one stream and with the sessions' limit at once. The
  // cost of a MB carried should stay flat as sessions are added; a growth worse than
  // linear shows here as a larger CPU figure per MB for the many.
  // Each run starts once the sessions of the run before have ended on both sides: the
  // many take every place of the table, so one still closing would refuse a stream.
  const auto sessions_ended = [&] {
    return pexolan::testing::eventually([&] {
      return tunnels::count_peer_sessions(*a.state, kScope, "peer-b") == 0 &&
             tunnels::count_peer_sessions(*b.state, kScope, "peer-a") == 0;
    });
  };
  if (!failed) {
    const bool one_free = sessions_ended();
    const Rate one = iperf_rate(forward->port, server_port, run, 1);
    const bool many_free = sessions_ended();
    const Rate many = iperf_rate(forward->port, server_port, run, kManyStreams);
    failed = !one_free || !many_free || one.bytes_per_second <= 0 || many.bytes_per_second <= 0;
    if (failed) {
      fmt::print("scaling failed: sessions ended before the runs {} / {}; 1 session {:.1f} MB/s, {} sessions {:.1f} MB/s\n",
                 one_free, many_free, one.bytes_per_second / 1e6, kManyStreams + 1, many.bytes_per_second / 1e6);
    } else {
      const auto ratio = [](double a, double b) { return a / std::max(b, 1e-9); };
      fmt::print("scaling: 1 session {:.1f} MB/s, {}; {} sessions {:.1f} MB/s, {}; CPU per MB, {} against 1: "
                 "{:.2f} (1.00 is flat); the tunnel's process alone {:.1f} and {:.1f} CPU ms/MB, {:.2f}\n",
                 one.bytes_per_second / 1e6, one.cost, kManyStreams + 1, many.bytes_per_second / 1e6, many.cost,
                 kManyStreams + 1, ratio(many.cpu_ms_per_mb, one.cpu_ms_per_mb), one.own_cpu_ms_per_mb,
                 many.own_cpu_ms_per_mb, ratio(many.own_cpu_ms_per_mb, one.own_cpu_ms_per_mb));
    }
  }
  fmt::print("per native tunnel peer after the transfers (the raw pair included): {}\n", before_tunnel.per_peer(2));
  fmt::print("the forward's side sent {}\nthe export's side sent {}\n", a.describe_sent(), b.describe_sent());
  fmt::print("packets that crossed outside the native peers: {} from the forward, {} from the export\n",
             a.crossed_outside.load(), b.crossed_outside.load());
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    std::sort(answered_ratios.begin(), answered_ratios.end());
    fmt::print("median ratio: {:.3f} (target >= 0.8); against the answered channel {:.3f}\n",
               ratios[ratios.size() / 2], answered_ratios[answered_ratios.size() / 2]);
  }

  tunnels::stop_port_tunnels(*a.state, kScope);
  tunnels::stop_port_tunnels(*b.state, kScope);
  close_peers(runtime, a);
  close_peers(runtime, b);
  (void)runtime.block_on(raw_a->peer->close());
  (void)runtime.block_on(raw_b->peer->close());
  // The relays' tasks hold the sides' sinks: none may run once the sides are gone.
  runtime.stop();
  return failed ? 1 : 0;
}
