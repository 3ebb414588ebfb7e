// Loopback video bridge throughput: 200 KB binary messages from the "default" frame
// channel to a local WebSocket client, against a bare Beast WebSocket sender of the
// same payloads in the same run. Prints MB/s, the ratio, and messages lost to lag.
#include "bench_smoke.h"
#include "capture/screen_sources.h"
#include "platform/win/machine/machine.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// 204800 bytes, while the printed rates use MB of 1e6 bytes.
constexpr std::size_t kPayload = 200 * 1024;
const std::uint64_t kMessages = pexolan::bench::pick<std::uint64_t>(2000, 50);
constexpr std::uint64_t kWindow = 28;  // in flight at most; below the channel's 32

// The sequence number sits in bytes 8 to 15 in native byte order, which is enough because sender
// and reader share one process. read_frames takes it from the same offset.
std::vector<std::uint8_t> payload_with(std::uint64_t sequence) {
  std::vector<std::uint8_t> bytes(kPayload, 0xAB);
  bytes[0] = 0xFF;  // not a packet, not a tick: a "JPEG" as far as readers care
  std::memcpy(bytes.data() + 8, &sequence, sizeof sequence);
  return bytes;
}

// Atomic because in run_bridge the reader thread updates `received` while the sending thread polls
// it.
struct ClientCounts {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> lost{0};
};

// Reads binary messages until `total` sequence numbers have been seen or skipped.
void read_frames(websocket::stream<tcp::socket>& ws, ClientCounts& counts, std::uint64_t total) {
  beast::flat_buffer buffer;
  std::uint64_t expected = 0;
  while (expected < total) {
    ws.read(buffer);
    // Text messages and those too short to hold bytes 8 to 15 are dropped without touching the
    // counts.
    if (!ws.got_binary() || buffer.size() < 16) {
      buffer.consume(buffer.size());
      continue;
    }
    std::uint64_t sequence = 0;
    std::memcpy(&sequence, static_cast<const std::uint8_t*>(buffer.data().data()) + 8, sizeof sequence);
    buffer.consume(buffer.size());
    // A jump in the numbers means messages were skipped: with 5 expected and 8 arriving, 5, 6 and
    // 7 add 3 to `lost`, and 9 is expected next.
    if (sequence > expected) counts.lost += sequence - expected;
    expected = sequence + 1;
    // This is the position in the sequence, lost messages included, not the number of arrivals.
    // The sender's window therefore moves on past a loss instead of waiting for messages that will
    // not come.
    counts.received.store(expected);
  }
}

// Counts payload bytes only: 2000 messages are 409.6 MB, so 0.2 s gives 2048 MB/s.
double megabytes_per_second(std::uint64_t messages, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return static_cast<double>(messages * kPayload) / 1e6 / seconds;
}

double run_bridge(std::uint64_t& lost) {
  pexolan::capture::CaptureSessionTableOptions options;
  options.machine = std::make_shared<pexolan::win::Machine>();
  // No fixed port is preferred; the one in use is read back from video_ws_port(), which the loop
  // below polls until it is no longer 0.
  options.preferred_bridge_port = 0;
  pexolan::capture::CaptureSessionTable table(std::move(options));
  table.ensure_video_bridge_thread();
  while (table.video_ws_port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  asio::connect(ws.next_layer(), tcp::resolver(io).resolve("127.0.0.1", std::to_string(table.video_ws_port())));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  // The token must be the first message. Waiting for the reply below finishes the login before any
  // frame is sent and keeps it out of the timed part.
  ws.write(asio::buffer(table.video_ws_token().value()));
  beast::flat_buffer auth;
  ws.read(auth);  // "auth-ok"

  pexolan::capture::FrameSender sender = table.default_frame_channel();
  std::vector<std::vector<std::uint8_t>> payloads;
  // Built before the clock starts, so that filling them is not measured. A full run holds about
  // 410 MB here.
  for (std::uint64_t i = 0; i < kMessages; ++i) payloads.push_back(payload_with(i));
  ClientCounts counts;
  const auto start = Clock::now();
  std::thread reader([&] { read_frames(ws, counts, kMessages); });
  // Message i waits until fewer than kWindow are outstanding: with none received, i = 28 waits,
  // and one receipt brings the difference to 27 and lets it go. The std::min keeps the unsigned
  // subtraction from wrapping.
  for (std::uint64_t i = 0; i < kMessages; ++i) {
    while (i - std::min(i, counts.received.load()) >= kWindow) std::this_thread::yield();
    sender.send(pexolan::capture::FrameChannelMessage{pexolan::capture::FrameChannelMessage::Kind::Binary,
                                                      std::move(payloads[i])});
  }
  // The time is taken only once the reader has reached the end, and the join also makes the loss
  // count final.
  reader.join();
  const auto elapsed = Clock::now() - start;
  lost = counts.lost.load();
  return megabytes_per_second(kMessages, elapsed);
}

double run_bare() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::uint64_t i = 0; i < kMessages; ++i) payloads.push_back(payload_with(i));
  // The acceptor is already listening, so the client can connect below even before this thread
  // reaches accept().
  std::thread server([&] {
    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.accept();
    ws.auto_fragment(false);  // as the bridge sends: one frame per message
    // read_frames skips text messages, so the payloads have to go out as binary.
    ws.binary(true);
    for (const auto& payload : payloads) ws.write(asio::buffer(payload));
  });
  // The client has its own io_context, separate from the one behind the server thread's socket.
  asio::io_context client_io;
  websocket::stream<tcp::socket> ws(client_io);
  asio::connect(ws.next_layer(), tcp::resolver(client_io).resolve("127.0.0.1", std::to_string(port)));
  ws.handshake("127.0.0.1", "/");
  ClientCounts counts;
  const auto start = Clock::now();
  read_frames(ws, counts, kMessages);
  const auto elapsed = Clock::now() - start;
  server.join();
  return megabytes_per_second(kMessages, elapsed);
}

// Takes a copy because sorting reorders the values, and needs at least one. With 7 rounds it picks
// index 3, the middle one; an even count would give the upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

// Alternating rounds of both, so that what else the machine does falls on both alike;
// the medians are compared.
int main() {
  const int kRounds = pexolan::bench::pick(7, 1);
  std::vector<double> bare;
  std::vector<double> bridge;
  std::uint64_t lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    bare.push_back(run_bare());
    std::uint64_t round_lost = 0;
    bridge.push_back(run_bridge(round_lost));
    // Summed over the rounds, to match the total printed below: 7 rounds of 2000 make 14000
    // messages.
    lost += round_lost;
  }
  fmt::print("bare Beast sender: {:.1f} MB/s (median of {})\n", median(bare), kRounds);
  fmt::print("video bridge:      {:.1f} MB/s (median of {})\n", median(bridge), kRounds);
  fmt::print("ratio bridge/bare: {:.2f} (target >= 0.90)\n", median(bridge) / median(bare));
  fmt::print("messages lost to lag: {} of {}\n", lost, kMessages * kRounds);
  return 0;
}
