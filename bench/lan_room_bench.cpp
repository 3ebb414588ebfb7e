// LAN room fan-out: one publisher and 31 subscribers (the room's 32 connections)
// on 127.0.0.1, the publisher at the highest rate the room allows (one message
// every 8 ms, just under 128 per one-second window), against a Node `ws` relay
// (bench/lan_room_ws_baseline.mjs) serving the same frames to the same clients in
// the same run.
//
// Each server runs as its own process, so its CPU time is measured alone: the sum
// of its threads' run time (/proc/<pid>/task/*/schedstat) over the measured
// messages, divided by the deliveries. Latency is publish-to-receipt per delivery,
// measured by the clients on one steady clock.
//
// The scaling rooms run each server again with 2 and with 31 members and print its
// CPU per message and receiving member for both sizes, so a change that makes the
// fan-out grow worse than linearly with the room shows as a growth factor above 1.
//
// Run with bench/lan_room_bench.sh (it installs `ws` into bench/node_modules).
// `bench_lan_room --serve <workers>` is the server process for this benchmark.
#include "bench_smoke.h"
#include "common/runtime.h"
#include "lan/lan_signaling_server.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kRoom = "0123456789abcdef0123456789abcdef";
const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr int kSubscribers = 31;
// The scaling rooms: 2 and 31 members (one publisher, the rest subscribed).
constexpr int kSmallRoomMembers = 2;
constexpr int kLargeRoomMembers = 31;
constexpr auto kInterval = 8ms;  // 125 messages a second: within 128 per window
const int kWarmup = pexolan::bench::pick(64, 4);
const int kMeasured = pexolan::bench::pick(750, 20);  // six seconds at the allowed rate
constexpr std::size_t kDataBytes = 1024;
// Receiving threads of the clients. They poll without sleeping, so a server is
// not charged (in its send calls) for waking them; loopback delivery still runs
// the receiving side of TCP inside the server's sends, the same for both servers.
constexpr int kReceiverThreads = 1;

// ---- Server processes ----------------------------------------------------------------

// A server started as a child process: its port (first line of its output) and its
// standard input, whose end tells it to stop.
class ServerProcess {
 public:
  static std::optional<ServerProcess> start(std::vector<std::string> argv) {
    // LAN_ROOM_BENCH_WRAP runs each server under another program (e.g. "perf record -g").
    if (const char* wrap = std::getenv("LAN_ROOM_BENCH_WRAP"); wrap != nullptr && *wrap != '\0') {
      std::vector<std::string> wrapped;
      std::string word;
      for (const char* c = wrap;; ++c) {
        if (*c == ' ' || *c == '\0') {
          if (!word.empty()) wrapped.push_back(std::move(word));
          word.clear();
          if (*c == '\0') break;
        } else {
          word.push_back(*c);
        }
      }
      wrapped.insert(wrapped.end(), argv.begin(), argv.end());
      argv = std::move(wrapped);
    }
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    ServerProcess process(pid, in[1]);
    if (line.empty() || !std::all_of(line.begin(), line.end(), ::isdigit)) return std::nullopt;
    process.port_ = static_cast<std::uint16_t>(std::stoi(line));
    return process;
  }

  ServerProcess(ServerProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), stdin_(std::exchange(other.stdin_, -1)), port_(other.port_) {}
  ~ServerProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  // Nanoseconds its threads have run so far.
  std::uint64_t cpu_ns() const {
    std::uint64_t total = 0;
    const std::string folder = fmt::format("/proc/{}/task", pid_);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream stat(folder + "/" + entry->d_name + "/schedstat");
      std::uint64_t ran = 0;
      if (stat >> ran) total += ran;
    }
    ::closedir(dir);
    return total;
  }

 private:
  ServerProcess(pid_t pid, int stdin_fd) : pid_(pid), stdin_(stdin_fd) {}
  pid_t pid_;
  int stdin_;
  std::uint16_t port_ = 0;
};

int serve(int workers) {
  pexolan::Runtime runtime(static_cast<std::size_t>(workers), 1);
  auto server = pexolan::lan::LanRoomServer::start(
      runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, kRoom, kToken);
  if (!server) {
    std::cerr << server.error().text() << "\n";
    return 1;
  }
  std::cout << (*server)->local_endpoint().port() << std::endl;
  char c = 0;
  while (::read(0, &c, 1) == 1) {
  }
  (*server)->stop_and_wait();
  return 0;
}

// ---- Clients ---------------------------------------------------------------------------

std::string masked_text_frame(std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x81));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const char key[4] = {0x3a, 0x5c, 0x7e, 0x19};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Takes one complete unmasked frame's payload off the front of `buffer`.
std::optional<std::string> take_frame(std::string& buffer) {
  if (buffer.size() < 2) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
  std::size_t header = 2;
  std::uint64_t length = b[1] & 0x7f;
  if (length == 126) {
    if (buffer.size() < 4) return std::nullopt;
    length = (std::uint64_t{b[2]} << 8) | b[3];
    header = 4;
  } else if (length == 127) {
    if (buffer.size() < 10) return std::nullopt;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
    header = 10;
  }
  if (buffer.size() < header + length) return std::nullopt;
  std::string payload = buffer.substr(header, length);
  buffer.erase(0, header + length);
  return payload;
}

// A connected, admitted client; -1 when that failed.
int join(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  send_all(fd, request);
  std::string buffer;
  char chunk[4096];
  while (buffer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return -1;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  if (!buffer.starts_with("HTTP/1.1 101")) return -1;
  buffer.erase(0, buffer.find("\r\n\r\n") + 4);
  send_all(fd, masked_text_frame(R"({"kind":"auth","room":")" + kRoom + R"(","token":")" + kToken + "\"}"));
  for (;;) {
    if (auto frame = take_frame(buffer)) return *frame == R"({"kind":"ready"})" ? fd : -1;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return -1;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

struct Outcome {
  bool ok = false;
  std::string problem;
  double p50_us = 0;
  double p99_us = 0;
  double mean_us = 0;
  double cpu_ns_per_delivery = 0;
  std::size_t deliveries = 0;
  double seconds = 0;
};

// One publisher and `subscriber_count` subscribers on `server`.
Outcome run_room(const ServerProcess& server, int subscriber_count) {
  Outcome outcome;
  const int publisher = join(server.port());
  std::vector<int> subscribers;
  for (int i = 0; i < subscriber_count; ++i) subscribers.push_back(join(server.port()));
  if (publisher < 0 || std::count(subscribers.begin(), subscribers.end(), -1) > 0) {
    outcome.problem = "could not join the room";
    return outcome;
  }
  for (int fd : subscribers) send_all(fd, masked_text_frame(R"({"kind":"subscribe","topic":"bench"})"));

  const std::string padding(kDataBytes, 'x');
  std::atomic<int> ready_subscribers{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> measured_deliveries{0};

  // Receives on every subscriber; records the latency of measured messages.
  std::vector<std::vector<std::uint64_t>> samples(kReceiverThreads);
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceiverThreads; ++r) {
    receivers.emplace_back([&, r] {
      const int poller = ::epoll_create1(0);
      std::map<int, std::string> buffers;
      std::map<int, bool> heard;
      for (std::size_t i = static_cast<std::size_t>(r); i < subscribers.size(); i += kReceiverThreads) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = subscribers[i];
        ::epoll_ctl(poller, EPOLL_CTL_ADD, subscribers[i], &event);
      }
      std::vector<std::uint64_t>& latencies = samples[static_cast<std::size_t>(r)];
      latencies.reserve(static_cast<std::size_t>(kMeasured) * subscribers.size());
      epoll_event events[64];
      std::vector<char> chunk(65536);
      while (!stop) {
        const int ready = ::epoll_wait(poller, events, 64, 0);
        const std::uint64_t arrived = now_ns();
        for (int i = 0; i < ready; ++i) {
          const int fd = events[i].data.fd;
          const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
          if (got <= 0) continue;
          std::string& buffer = buffers[fd];
          buffer.append(chunk.data(), static_cast<std::size_t>(got));
          while (auto text = take_frame(buffer)) {
            // {"data":"<seq> <sent ns> xxx...","kind":"message","topic":"bench"}
            unsigned long long seq = 0;
            unsigned long long sent = 0;
            if (std::sscanf(text->c_str(), "{\"data\":\"%llu %llu", &seq, &sent) != 2) continue;
            if (!heard[fd]) {
              heard[fd] = true;
              ++ready_subscribers;
            }
            if (seq >= 1'000'000) {
              latencies.push_back(arrived - sent);
              ++measured_deliveries;
            }
          }
        }
      }
      ::close(poller);
    });
  }

  auto publish = [&](unsigned long long seq) {
    const std::string text = fmt::format(R"({{"kind":"publish","topic":"bench","data":"{} {} {}"}})", seq, now_ns(), padding);
    send_all(publisher, masked_text_frame(text));
  };
  auto next = Clock::now();
  // Until every subscription is in force, then the warm-up.
  unsigned long long seq = 0;
  while (ready_subscribers < subscriber_count && seq < 2000) {
    std::this_thread::sleep_until(next += kInterval);
    publish(seq++);
  }
  for (int i = 0; i < kWarmup; ++i) {
    std::this_thread::sleep_until(next += kInterval);
    publish(seq++);
  }
  std::this_thread::sleep_for(50ms);
  const std::uint64_t cpu_before = server.cpu_ns();
  const auto started = Clock::now();
  for (int i = 0; i < kMeasured; ++i) {
    std::this_thread::sleep_until(next += kInterval);
    publish(1'000'000 + static_cast<unsigned long long>(i));
  }
  const std::size_t expected = static_cast<std::size_t>(kMeasured) * subscribers.size();
  const auto deadline = Clock::now() + 5s;
  while (measured_deliveries < expected && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const std::uint64_t cpu_after = server.cpu_ns();
  outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  stop = true;
  for (auto& receiver : receivers) receiver.join();
  std::vector<std::uint64_t> latencies;
  for (const auto& part : samples) latencies.insert(latencies.end(), part.begin(), part.end());
  ::close(publisher);
  for (int fd : subscribers) ::close(fd);

  outcome.deliveries = latencies.size();
  if (outcome.deliveries != expected) {
    outcome.problem = fmt::format("{} of {} deliveries arrived", outcome.deliveries, expected);
    return outcome;
  }
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) {
    return static_cast<double>(latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))]) / 1000.0;
  };
  outcome.p50_us = percentile(0.50);
  outcome.p99_us = percentile(0.99);
  double sum = 0;
  for (auto l : latencies) sum += static_cast<double>(l);
  outcome.mean_us = sum / static_cast<double>(latencies.size()) / 1000.0;
  outcome.cpu_ns_per_delivery = static_cast<double>(cpu_after - cpu_before) / static_cast<double>(expected);
  outcome.ok = true;
  return outcome;
}

std::string bench_dir() { return PEXOLAN_BENCH_DIR; }

void report(benchmark::State& state, const Outcome& outcome) {
  if (!outcome.ok) {
    state.SkipWithError(outcome.problem.c_str());
    return;
  }
  state.SetIterationTime(outcome.mean_us / 1e6);
  state.counters["p50_us"] = outcome.p50_us;
  state.counters["p99_us"] = outcome.p99_us;
  state.counters["mean_us"] = outcome.mean_us;
  state.counters["cpu_ns_per_msg"] = outcome.cpu_ns_per_delivery;
  state.counters["deliveries"] = static_cast<double>(outcome.deliveries);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--serve") return serve(std::stoi(argv[2]));

  std::map<std::string, Outcome> results;
  const std::string self = "/proc/self/exe";
  char exe[4096] = {};
  const ssize_t exe_size = ::readlink(self.c_str(), exe, sizeof exe - 1);
  const std::string program = exe_size > 0 ? std::string(exe, static_cast<std::size_t>(exe_size)) : argv[0];
  const int many = static_cast<int>(pexolan::Runtime::default_worker_count());

  struct Variant {
    std::string name;
    std::vector<std::string> command;
  };
  const std::vector<Variant> variants = {
      {"node_ws", {"node", bench_dir() + "/lan_room_ws_baseline.mjs", kRoom, kToken}},
      // The application hosts its room on a loop of one thread of its own.
      {"pexolan_room_loop", {program, "--serve", "1"}},
      // For comparison: the room on the shared multi-worker runtime.
      {fmt::format("pexolan_shared_{}_workers", many), {program, "--serve", std::to_string(many)}},
  };
  // One run of `command`'s server with `subscribers` subscribers, its outcome kept in `slot`.
  auto register_room = [](const std::string& name, const std::vector<std::string>& command, int subscribers,
                          Outcome& slot) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [command, subscribers, &slot](benchmark::State& state) {
                                   for (auto _ : state) {
                                     auto server = ServerProcess::start(command);
                                     Outcome outcome;
                                     if (!server) {
                                       outcome.problem = "server did not start: " + command[0];
                                     } else {
                                       outcome = run_room(*server, subscribers);
                                     }
                                     slot = outcome;
                                     report(state, outcome);
                                   }
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  };
  for (const Variant& variant : variants) {
    register_room("LanRoomFanOut/" + variant.name, variant.command, kSubscribers, results[variant.name]);
  }
  // Growth with the room's size: the same server with 2 and with 31 members.
  std::map<std::string, std::map<int, Outcome>> scaling;
  for (const Variant& variant : {variants[0], variants[1]}) {
    for (const int members : {kSmallRoomMembers, kLargeRoomMembers}) {
      register_room(fmt::format("LanRoomScaling/{}/members:{}", variant.name, members), variant.command,
                    members - 1, scaling[variant.name][members]);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::cout << fmt::format("\nServer CPU per message and receiving member, {} -> {} members "
                           "(a growth factor above 1 is worse than linear):\n",
                           kSmallRoomMembers, kLargeRoomMembers);
  for (const auto& [name, rooms] : scaling) {
    const auto small = rooms.find(kSmallRoomMembers);
    const auto large = rooms.find(kLargeRoomMembers);
    if (small == rooms.end() || large == rooms.end() || !small->second.ok || !large->second.ok) continue;
    // A message's whole cost in each room, and what each member past the second adds.
    const double small_message = small->second.cpu_ns_per_delivery * (kSmallRoomMembers - 1);
    const double large_message = large->second.cpu_ns_per_delivery * (kLargeRoomMembers - 1);
    std::cout << fmt::format("  {:<20} {:>8.0f} ns -> {:>8.0f} ns  growth {:.2f}  ({:.0f} ns a message per added member)\n",
                             name, small->second.cpu_ns_per_delivery, large->second.cpu_ns_per_delivery,
                             large->second.cpu_ns_per_delivery / small->second.cpu_ns_per_delivery,
                             (large_message - small_message) / (kLargeRoomMembers - kSmallRoomMembers));
  }

  const auto node = results.find("node_ws");
  if (node == results.end() || !node->second.ok) return 0;
  std::cout << "\nAgainst node_ws (target: at most 0.50 for latency and CPU per message):\n";
  for (const auto& [name, outcome] : results) {
    if (name == "node_ws" || !outcome.ok) continue;
    std::cout << fmt::format("  {:<20} p50 {:.2f}x  p99 {:.2f}x  cpu/msg {:.2f}x\n", name,
                             outcome.p50_us / node->second.p50_us, outcome.p99_us / node->second.p99_us,
                             outcome.cpu_ns_per_delivery / node->second.cpu_ns_per_delivery);
  }
  return 0;
}
