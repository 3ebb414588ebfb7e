// One native route with video, measured whole: the route's frame sender and the
// webrtcbin adapter sending 1080p H.264 at 60 fps to headless Chromium inside a
// private network namespace. Frame-to-wire time runs from the frame's arrival on
// the route's frame channel to the moment the frame's last RTP packet (marker bit)
// leaves through the namespace's network device, seen by a packet socket (SRTP
// leaves the RTP header readable); median and p99, beside the bare operation the route
// wraps, in the same run: the same frames cut into RTP packets of the same size by
// hand and written to a plain UDP socket, seen by the same packet socket, with the
// ratio of the medians (bare / route). Threads and resident memory are
// the process's own before the peer connection (GStreamer already loaded) and
// after the stream, CPU is this
// process's user + system time over the stream.
#include "bench_smoke.h"
#include "browser_viewer.h"
#include "requirements.h"
#include "h264_source.h"

#include "capture/video_load.h"
#include "common/runtime.h"
#include "native_video/native_rtc.h"
#include "platform/win/machine/clock.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

namespace {

using namespace pexolan;
using Clock = std::chrono::steady_clock;
namespace pt = pexolan::testing;
using pt::json;

long status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Marker-bit RTP packets of payload type 102 leaving any device: RTP timestamp -> time.
class WireWatch {
 public:
  WireWatch() : fd_(::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL))) {
    timeval tv{0, 100000};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { run(); });
  }
  ~WireWatch() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::map<std::uint32_t, Clock::time_point> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run() {
    std::uint8_t buffer[65536];
    while (!stop_ && fd_ >= 0) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING) continue;
      const auto now = Clock::now();
      if (n < 20 || (buffer[0] >> 4) != 4 || buffer[9] != IPPROTO_UDP) continue;
      const std::size_t ip = static_cast<std::size_t>(buffer[0] & 0x0F) * 4;
      const std::size_t rtp = ip + 8;
      if (static_cast<std::size_t>(n) < rtp + 12) continue;
      const std::uint8_t* r = buffer + rtp;
      if ((r[0] & 0xC0) != 0x80 || (r[1] & 0x7F) != 102 || (r[1] & 0x80) == 0) continue;
      const std::uint32_t ts = (std::uint32_t{r[4]} << 24) | (std::uint32_t{r[5]} << 16) | (std::uint32_t{r[6]} << 8) | r[7];
      std::lock_guard lock(mutex_);
      seen_.emplace(ts, now);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::uint32_t, Clock::time_point> seen_;
  std::thread thread_;
};

// Frame-to-wire of the bare path: each frame cut into RTP packets (payload type 102,
// the marker on the last, timestamps of a range of their own) sent on a plain UDP
// socket to a socket of ours, at the route's rate; the median in microseconds.
double bare_frame_to_wire_us(WireWatch& wire, const std::vector<std::vector<std::uint8_t>>& coded, int frames,
                             int fps) {
  constexpr std::size_t kPayload = 1200;
  constexpr std::uint32_t kFirstStamp = 0xB0000000;
  const int in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int sink_size = 8 << 20;
  ::setsockopt(in, SOL_SOCKET, SO_RCVBUF, &sink_size, sizeof sink_size);
  if (::bind(in, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(in, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(in);
    ::close(out);
    return 0;
  }
  std::vector<Clock::time_point> fed(static_cast<std::size_t>(frames));
  std::vector<std::uint8_t> packet(12 + kPayload);
  std::uint8_t drain[65536];
  auto next = Clock::now();
  std::uint16_t sequence = 0;
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(1000000 / fps);
    const auto& frame = coded[static_cast<std::size_t>(i) % coded.size()];
    const std::uint32_t ts = kFirstStamp + static_cast<std::uint32_t>(i) * 1500;
    fed[static_cast<std::size_t>(i)] = Clock::now();
    for (std::size_t at = 0; at < frame.size(); at += kPayload) {
      const std::size_t part = std::min(kPayload, frame.size() - at);
      const bool last = at + part >= frame.size();
      packet[0] = 0x80;
      packet[1] = static_cast<std::uint8_t>(102 | (last ? 0x80 : 0));
      packet[2] = static_cast<std::uint8_t>(sequence >> 8);
      packet[3] = static_cast<std::uint8_t>(sequence & 0xFF);
      ++sequence;
      for (int b = 0; b < 4; ++b) packet[4 + b] = static_cast<std::uint8_t>(ts >> (24 - 8 * b));
      std::fill_n(packet.begin() + 8, 4, std::uint8_t{0x42});
      std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at), part, packet.begin() + 12);
      (void)::sendto(out, packet.data(), 12 + part, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    while (::recv(in, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(in);
  ::close(out);
  const auto marks = wire.seen();
  std::vector<double> latency_us;
  for (int i = 0; i < frames; ++i) {
    if (auto found = marks.find(kFirstStamp + static_cast<std::uint32_t>(i) * 1500); found != marks.end()) {
      latency_us.push_back(std::chrono::duration<double, std::micro>(found->second - fed[static_cast<std::size_t>(i)]).count());
    }
  }
  std::sort(latency_us.begin(), latency_us.end());
  return latency_us.empty() ? 0 : latency_us[latency_us.size() / 2];
}

// What the route's pacing alone spreads a frame of `bytes` over: its packets of at
// most 1188 payload bytes, each spaced by its size and 64 bytes more at `rate`, the
// last leaving one step after the first (packets due within 1 ms leave at once).
std::uint64_t pacing_us(std::size_t bytes, std::uint64_t rate) {
  constexpr std::size_t kPayload = 1188;
  const std::size_t packets = (bytes + kPayload - 1) / kPayload;
  if (packets < 2) return 0;
  const std::uint64_t ns = (packets - 1) * native_video::pacing_interval_ns(kPayload, rate);
  return ns > 1000000 ? (ns - 1000000) / 1000 : 0;
}

}  // namespace

int main() {
  pt::ViewerNamespace ns;
  ns.SetUp();
  if (auto why = pt::ViewerNamespace::unavailable()) {
    fmt::print("no network namespace: {}\n", *why);
    return pt::missing_exit_code();
  }
  constexpr int kFps = 60;
  const int kFrames = pexolan::bench::pick(600, 60);
  const int kCoded = pexolan::bench::pick(120, 10);
  fmt::print("coding {} frames of 1920x1080 H.264 (x264, 8 Mbit/s)...\n", kCoded);
  std::vector<std::vector<std::uint8_t>> coded;
  {
    pt::H264Source source(1920, 1080, kFps, 8000);
    for (int i = 0; i < kCoded; ++i) coded.push_back(source.next(i == 0).annex_b);
  }

  Runtime runtime{2, 2};
  auto viewer = pt::BrowserViewer::start();
  if (!viewer) {
    fmt::print("no viewer: {}\n", viewer.error().text());
    return 1;
  }
  WireWatch wire;
  if (!wire.ok()) fmt::print("no packet socket: frame-to-wire not measured\n");

  // A first peer loads GStreamer's plugins once for the process; the figures below
  // are those of a route on top of that.
  {
    auto warm = rtc::Peer::create(runtime, runtime.executor(), native_video::native_peer_settings({}, false, {}), {});
    if (warm) (void)runtime.block_on((*warm)->close());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long threads_before = status_field("Threads");
  const long rss_before = status_field("VmRSS");
  std::mutex mutex;
  std::vector<std::string> local_candidates;
  std::atomic<bool> connected{false};
  rtc::PeerEvents events;
  events.local_candidate = [&](std::optional<std::string> line) {
    std::lock_guard lock(mutex);
    if (line) local_candidates.push_back(*line);
  };
  events.connection_state = [&](rtc::ConnectionState s) {
    if (s == rtc::ConnectionState::Connected) connected = true;
  };
  rtc::PeerConfig config = native_video::native_peer_settings({}, false, rtc::LivenessTimeouts{});
  config.video = rtc::VideoSendConfig{};
  config.video->payload_type = native_video::kH264PayloadType;
  config.video->fmtp = std::string(native_video::kH264Fmtp);
  config.video->stream_id = "bench-stream";
  config.video->track_id = "bench-track";
  auto created = rtc::Peer::create(runtime, runtime.executor(), std::move(config), std::move(events));
  if (!created) {
    fmt::print("no peer: {}\n", created.error().text());
    return 1;
  }
  std::shared_ptr<rtc::Peer> peer = *created;
  auto offer = runtime.block_on(peer->create_offer());
  (*viewer)->offer(*offer);
  auto answer = (*viewer)->wait_answer();
  if (!answer || !runtime.block_on(peer->set_remote_answer(*answer))) {
    fmt::print("no answer\n");
    return 1;
  }
  std::size_t sent_local = 0, taken_remote = 0;
  for (int i = 0; i < 300 && !connected; ++i) {
    {
      std::lock_guard lock(mutex);
      for (; sent_local < local_candidates.size(); ++sent_local) {
        (*viewer)->add_candidate(json{{"candidate", local_candidates[sent_local]}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
      }
    }
    for (const json& c : (*viewer)->page_candidates(taken_remote)) {
      ++taken_remote;
      (void)peer->add_remote_candidate(c.value("candidate", ""), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!connected) {
    fmt::print("not connected\n");
    return 1;
  }

  // The route's sender on a frame channel of our own, as a capture session feeds it.
  auto clock = std::make_shared<win::SystemClock>();
  auto feedback = std::make_shared<capture::CaptureFeedback>(std::string("bench"), clock, kFps, 1920, 1080);
  auto [tx, rx] = broadcast::channel<capture::FrameChannelMessage>(capture::kFrameChannelCapacity);
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto route = std::make_shared<native_video::NativeRoute>();
  route->encoder_bitrate = std::make_shared<std::atomic<std::uint32_t>>(8000000);
  route->peer_connection = peer;
  native_video::FrameSenderArgs args{"bench", std::move(rx), running, feedback, route, {}};
  args.io.connection_state = [peer] { return peer->connection_state(); };
  args.io.write = [peer](const rtc::RtpHeader& h, std::span<const std::uint8_t> p) { return peer->write_rtp(h, p); };
  args.io.request_refresh = [] {};
  args.io.emit_signal = [](const OrderedJson&) {};
  args.io.close_route = [route]() -> boost::asio::awaitable<void> {
    route->active->store(false);
    co_return;
  };
  runtime.spawn(native_video::run_native_frame_sender(std::move(args)));

  std::vector<Clock::time_point> fed(kFrames);
  std::vector<std::uint64_t> stamps(kFrames);
  const double cpu_start = pexolan::bench::process_cpu_seconds();
  const auto wall_start = Clock::now();
  auto next = wall_start;
  for (int i = 0; i < kFrames; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(1000000 / kFps);
    stamps[i] = feedback->elapsed_us();
    auto packet = capture::build_video_frame_packet(coded[static_cast<std::size_t>(i) % coded.size()], 1920, 1080,
                                                    static_cast<std::uint32_t>(i + 1), stamps[i], i == 0);
    fed[i] = Clock::now();
    tx.send(capture::FrameChannelMessage::binary(packet));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu_used = pexolan::bench::process_cpu_seconds() - cpu_start;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
  const long threads_after = status_field("Threads");
  const long rss_after = status_field("VmRSS");

  // Frame i's RTP timestamp follows from the first one sent and the capture stamps.
  std::vector<double> latency_us;
  std::vector<double> beyond_pacing_us;  // each frame's time less what its pacing alone takes
  std::vector<std::pair<double, std::size_t>> by_frame;  // time, bytes
  const std::uint64_t rate = native_video::pacing_rate(route->encoder_bitrate->load());
  const auto marks = wire.seen();
  if (!marks.empty()) {
    // The earliest marker on the wire belongs to frame 0 (the only keyframe).
    Clock::time_point first_at = Clock::time_point::max();
    std::uint32_t first_ts = 0;
    for (const auto& [ts, at] : marks) {
      if (at < first_at) {
        first_at = at;
        first_ts = ts;
      }
    }
    for (int i = 0; i < kFrames; ++i) {
      const auto ts = static_cast<std::uint32_t>(first_ts + (stamps[i] - stamps[0]) * 90000 / 1000000);
      if (auto found = marks.find(ts); found != marks.end()) {
        const double us = std::chrono::duration<double, std::micro>(found->second - fed[i]).count();
        latency_us.push_back(us);
        const std::size_t bytes = coded[static_cast<std::size_t>(i) % coded.size()].size();
        by_frame.emplace_back(us, bytes);
        beyond_pacing_us.push_back(us - static_cast<double>(pacing_us(bytes, rate)));
      }
    }
  }
  std::sort(latency_us.begin(), latency_us.end());
  std::sort(beyond_pacing_us.begin(), beyond_pacing_us.end());
  std::sort(by_frame.begin(), by_frame.end());
  fmt::print("frames fed {}, sent by the route {}, gaps {}, keyframes {}\n", kFrames, route->frames.load(),
             route->gaps.load(), route->keyframes.load());
  if (!latency_us.empty()) {
    fmt::print("frame to wire (1080p60, {} frames seen on the wire): median {:.0f} us, p99 {:.0f} us\n",
               latency_us.size(), latency_us[latency_us.size() / 2], latency_us[latency_us.size() * 99 / 100]);
    fmt::print("  beyond each frame's own pacing at {} Mbit/s: median {:.0f} us, p99 {:.0f} us\n", rate / 1000000,
               beyond_pacing_us[beyond_pacing_us.size() / 2], beyond_pacing_us[beyond_pacing_us.size() * 99 / 100]);
    const std::size_t slow = by_frame.size() - by_frame.size() * 99 / 100;
    std::string sizes;
    for (std::size_t k = by_frame.size() - slow; k < by_frame.size(); ++k)
      sizes += fmt::format(" {:.0f} us / {} KB (paced {} us);", by_frame[k].first, by_frame[k].second / 1024,
                           pacing_us(by_frame[k].second, rate));
    fmt::print("  the slowest 1 % (time / frame size):{}\n", sizes);
    // After the route's figures: its marks are read above, before any bare packet.
    const double bare = bare_frame_to_wire_us(wire, coded, kFrames, kFps);
    fmt::print("bare RTP over UDP, same frames and rate: median {:.0f} us; ratio {:.3f} (bare / route)\n", bare,
               bare / latency_us[latency_us.size() / 2]);
  }
  fmt::print("CPU of this process while streaming: {:.1f} % of one core\n", 100.0 * cpu_used / wall);
  fmt::print("threads: {} before the peer connection, {} with the route streaming ({:+})\n", threads_before,
             threads_after, threads_after - threads_before);
  fmt::print("resident memory: {} KB before, {} KB with the route streaming ({:+.1f} MB)\n", rss_before, rss_after,
             static_cast<double>(rss_after - rss_before) / 1024.0);
  route->active->store(false);
  running->store(false);
  (void)runtime.block_on(peer->close());
  ns.TearDown();
  return 0;
}
