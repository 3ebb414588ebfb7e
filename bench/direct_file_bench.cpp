// The direct file link's throughput between two network namespaces against raw TLS
// between the same namespaces in the same run: a 256 MiB file offered on one side and
// received into a download on the other, against 256 MiB sent from memory to memory
// in 256 KiB writes over a connection with the same TLS configurations (so the same
// suite). Target: the link reaches >= 0.85 of raw TLS; the sender reads the next piece
// while it writes one, the receiver alternates socket reads and file writes through
// its one buffer. A third loop, raw TLS from the same file to a
// fresh file with the reads and writes inline, tells the link's own cost apart from
// what the file copies cost. Needs root (namespaces). The files are on
// /dev/shm unless TMPDIR names another folder.
#include "bench_smoke.h"
#include "bench_usage.h"
#include "common/runtime.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "files/chat_file_direct.h"
#include "files/chat_file_direct_link.h"
#include "files/chat_files.h"
#include "netns_fixture.h"
#include "requirements.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace pexolan;
using asio::ip::tcp;

namespace {

const std::uint64_t kBytes = pexolan::bench::pick(256ull << 20, 8ull << 20);
constexpr std::size_t kWrite = 256 << 10;
const int kRounds = pexolan::bench::pick(5, 1);
using Clock = std::chrono::steady_clock;

double mb_per_s(Clock::duration took) { return double(kBytes) / 1e6 / std::chrono::duration<double>(took).count(); }

// One side: a runtime whose threads live in namespace i, and its states.
struct Side {
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<files::ChatFileState> chat;
  std::unique_ptr<files::DirectFileState> direct;
};

Side make_side(pexolan::testing::LanNetwork& net, std::size_t i) {
  auto scope = net.enter(i);
  if (!scope) {
    std::fprintf(stderr, "cannot enter namespace: %s\n", scope.error().text().c_str());
    std::exit(1);
  }
  Side side;
  side.runtime = std::make_unique<Runtime>(2, 2);
  side.chat = std::make_unique<files::ChatFileState>();
  side.direct = std::make_unique<files::DirectFileState>();
  return side;
}

std::string make_file(const fs::path& path) {
  std::vector<char> block(1 << 20);
  std::uint32_t x = 7;
  for (auto& b : block) {
    x = x * 1103515245u + 12345u;
    b = static_cast<char>(x >> 24);
  }
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t i = 0; i < kBytes / block.size(); ++i) {
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path.string();
}

Clock::duration link_round(Side& offerer, Side& receiver, const std::string& address, const std::string& source_id,
                           const fs::path& folder, int round, double* cost, double* switches) {
  const std::string id = fmt::format("round-{}", round);
  auto offer = offerer.runtime->block_on(files::offer_direct_chat_file(*offerer.runtime, *offerer.chat,
                                                                       *offerer.direct, nullptr, id, source_id,
                                                                       address, kBytes));
  if (!offer) {
    std::fprintf(stderr, "offer failed: %s\n", offer.error().text().c_str());
    std::exit(1);
  }
  auto made = files::register_download(*receiver.chat, id, folder / id, kBytes, std::string(64, '0'),
                                       files::TempNameFormat::Chat);
  if (!made) std::exit(1);
  const pexolan::bench::Usage usage;
  const auto start = Clock::now();
  auto result = receiver.runtime->block_on(files::receive_direct_chat_file(
      *receiver.runtime, *receiver.chat, *receiver.direct, id, address, *offer, kBytes, nullptr));
  const auto took = Clock::now() - start;
  *cost += usage.cpu_seconds();
  *switches += usage.switches();
  if (!result || result->error || result->bytes != kBytes) {
    std::fprintf(stderr, "receive failed\n");
    std::exit(1);
  }
  files::cancel_chat_download(*receiver.chat, id);
  return took;
}

// The bare loops' files: with `source`, the server reads each write's bytes from it
// first (pread on the task's own thread); with `target`, the client stores each filled
// buffer into it (pwrite). Without them, memory to memory.
struct BareFiles {
  int source = -1;
  int target = -1;
};

void full_pread(int fd, std::vector<std::uint8_t>& buffer, std::uint64_t offset) {
  for (std::size_t done = 0; done < buffer.size();) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0) throw std::runtime_error("bare source read failed");
    done += static_cast<std::size_t>(n);
  }
}

void full_pwrite(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) throw std::runtime_error("bare target write failed");
    done += static_cast<std::size_t>(n);
  }
}

asio::awaitable<void> raw_server(tcp::acceptor& listener, asio::ssl::context& server, std::string* suite,
                                 BareFiles files) {
  tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  files::DirectTlsStream stream(std::move(socket), server);
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  *suite = SSL_get_cipher_name(stream.native_handle());
  std::vector<std::uint8_t> memory(kWrite, 0x5a);
  for (std::uint64_t sent = 0; sent < kBytes; sent += kWrite) {
    if (files.source >= 0) full_pread(files.source, memory, sent);
    co_await asio::async_write(stream, asio::buffer(memory), asio::use_awaitable);
  }
  (void)co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> raw_client(asio::ip::address ip, std::uint16_t port, asio::ssl::context& trust,
                                 BareFiles files) {
  auto stream = co_await files::connect_direct_peer(ip, port, trust);
  if (!stream) throw std::runtime_error(stream.error().text());
  std::vector<std::uint8_t> memory(kWrite);
  for (std::uint64_t received = 0; received < kBytes;) {
    std::size_t fill = 0;
    while (fill < memory.size()) {
      fill += co_await (*stream)->async_read_some(asio::buffer(memory.data() + fill, memory.size() - fill),
                                                  asio::use_awaitable);
    }
    if (files.target >= 0) full_pwrite(files.target, memory.data(), fill, received);
    received += fill;
  }
}

Clock::duration raw_round(Side& server_side, Side& client_side, const std::string& address,
                          const files::DirectTlsIdentity& identity, asio::ssl::context& trust, std::string* suite,
                          BareFiles files, double* cost, double* switches) {
  // The listener belongs to the server side's namespace: it is made on its thread.
  tcp::acceptor listener(server_side.runtime->executor());
  auto bind = [&]() -> asio::awaitable<void> {
    listener.open(tcp::v4());
    listener.bind({asio::ip::make_address(address), 0});
    listener.listen();
    co_return;
  };
  server_side.runtime->block_on(bind());
  const std::uint16_t port = listener.local_endpoint().port();
  auto served = std::async(std::launch::async, [&] {
    server_side.runtime->block_on(raw_server(listener, *identity.server, suite, files));
  });
  const pexolan::bench::Usage usage;
  const auto start = Clock::now();
  client_side.runtime->block_on(raw_client(asio::ip::make_address(address), port, trust, files));
  const auto took = Clock::now() - start;
  served.get();
  *cost += usage.cpu_seconds();
  *switches += usage.switches();
  return took;
}

}  // namespace

int main() {
  auto net = pexolan::testing::LanNetwork::create({2, 45});
  if (!net) {
    std::fprintf(stderr, "network namespaces are needed (run as root): %s\n", net.error().text().c_str());
    return pexolan::testing::missing_exit_code();
  }
  // The files live in memory (tmpfs) unless TMPDIR says otherwise, so the figure is
  // the link's and not the disk's.
  ::setenv("TMPDIR", "/dev/shm", 0);
  pexolan::testing::TempDir dir;
  ::setenv("HOME", (dir / "home").c_str(), 1);
  Side offerer = make_side(**net, 0);
  Side receiver = make_side(**net, 1);
  const std::string address = (*net)->address(0);

  auto source = files::register_chat_file(*offerer.chat, make_file(dir / "source.bin"));
  if (!source) {
    std::fprintf(stderr, "source failed: %s\n", source.error().text().c_str());
    return 1;
  }
  auto identity = files::create_direct_tls_identity();
  if (!identity) return 1;
  auto trust = files::direct_client_trust(identity->certificate_der);
  if (!trust) return 1;

  Clock::duration link_best = Clock::duration::max();
  Clock::duration raw_best = Clock::duration::max();
  Clock::duration bare_files_best = Clock::duration::max();
  std::string suite;
  // CPU seconds and context switches of every round, both sides together.
  double link_cpu = 0, link_switches = 0, raw_cpu = 0, raw_switches = 0, bare_cpu = 0, bare_switches = 0;
  const fs::path bare_target = dir / "bare-target.bin";
  for (int round = 0; round < kRounds; ++round) {
    link_best = std::min(link_best, link_round(offerer, receiver, address, source->id, dir.path(), round, &link_cpu,
                                               &link_switches));
    raw_best = std::min(raw_best, raw_round(offerer, receiver, address, *identity, **trust, &suite, {}, &raw_cpu,
                                            &raw_switches));
    // The same file to a fresh file, as the link's download is fresh each round.
    const UniqueFd from(::open((dir / "source.bin").c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd to(::open(bare_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!from || !to) return 1;
    bare_files_best = std::min(bare_files_best, raw_round(offerer, receiver, address, *identity, **trust, &suite,
                                                          {from.get(), to.get()}, &bare_cpu, &bare_switches));
    fs::remove(bare_target);
  }
  const double carried = double(kBytes) / 1e6 * kRounds;
  const double link = mb_per_s(link_best);
  const double raw = mb_per_s(raw_best);
  std::printf("suite %s, %d rounds of 256 MiB between two namespaces (best of each)\n", suite.c_str(), kRounds);
  std::printf("direct file link (file to download): %.0f MB/s\n", link);
  const double bare_files = mb_per_s(bare_files_best);
  std::printf("raw TLS, 256 KiB writes, memory to memory: %.0f MB/s\n", raw);
  std::printf("raw TLS, 256 KiB writes, file to file (pread and pwrite inline): %.0f MB/s\n", bare_files);
  std::printf("ratio %.2f (target >= 0.85); against raw TLS file to file %.2f\n", link / raw, link / bare_files);
  std::printf("cost: link %.2f CPU ms/MB, %.0f switches/MB; raw TLS %.2f CPU ms/MB, %.0f switches/MB; "
              "raw TLS file to file %.2f CPU ms/MB, %.0f switches/MB; CPU ratio (raw / link) %.2f, "
              "(raw file to file / link) %.2f\n",
              link_cpu * 1000 / carried, link_switches / carried, raw_cpu * 1000 / carried, raw_switches / carried,
              bare_cpu * 1000 / carried, bare_switches / carried, raw_cpu / link_cpu, bare_cpu / link_cpu);
  receiver.direct.reset();
  offerer.direct.reset();
  return 0;
}
