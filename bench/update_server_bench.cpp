// The LAN update server's file route: a 512 MiB package fetched by `curl -o /dev/null`
// from our server against a bare sender in this program (read the request once,
// write the same head, then sendfile to the end), in the same run. Prints both
// speeds and their ratio; target at least 0.7 (on loopback a plain 64 KiB
// read/write loop already matches sendfile, so what remains is the Asio and file
// hand-off cost of our server).
#include "bench_smoke.h"
#include "common/runtime.h"
#include "common/unique_fd.h"
#include "system/update_server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace pexolan;

namespace {

const std::size_t kPackageBytes = pexolan::bench::pick(std::size_t{512} << 20, std::size_t{4} << 20);
const int kRounds = pexolan::bench::pick(3, 1);

// curl's measured download speed (bytes per second) of `url`, 0 on failure.
double curl_speed(const std::string& url) {
  int out[2];
  if (::pipe(out) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args{"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  double speed = 0;
  std::size_t size = 0;
  if (std::sscanf(text.c_str(), "%lf %zu", &speed, &size) != 2 || size != kPackageBytes) return 0;
  return speed;
}

// The bare sender: one connection at a time, the request read once, then the head
// and sendfile of the whole file.
class SendfileServer {
 public:
  explicit SendfileServer(fs::path file) : file_(std::move(file)) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener_.get(), 16);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
  }

  std::uint16_t port() const { return port_; }

  // Serves `count` connections on a thread; joined by the caller.
  std::thread serve(int count) {
    return std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return;
        char request[4096];
        if (::read(client.get(), request, sizeof request) <= 0) continue;
        UniqueFd file(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        ::fstat(file.get(), &info);
        const std::string head = system::update_response_head(system::UpdateResponseKind::File,
                                                              static_cast<std::uint64_t>(info.st_size));
        if (::write(client.get(), head.data(), head.size()) != static_cast<ssize_t>(head.size())) continue;
        off_t offset = 0;
        while (offset < info.st_size) {
          if (::sendfile(client.get(), file.get(), &offset, static_cast<std::size_t>(info.st_size - offset)) <= 0) break;
        }
        ::shutdown(client.get(), SHUT_RDWR);
      }
    });
  }

 private:
  fs::path file_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
};

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("pexolan-update-bench-{}", ::getpid());
  fs::create_directories(dir / "updates");
  {
    std::ofstream package(dir / "updates" / "package.bin", std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t written = 0; written < kPackageBytes; written += chunk.size()) package.write(chunk.data(), chunk.size());
    std::ofstream(dir / "updates" / "version.json") << R"({"version":"9.0.0","installerUrl":"package.bin"})";
  }

  Runtime runtime(2, 2);
  system::UpdateServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.update_dir = dir / "updates";
  auto server = system::UpdateServer::start(runtime, options);
  if (!server) {
    fmt::print("update server did not start: {}\n", server.error().text());
    return 1;
  }
  SendfileServer bare(dir / "updates" / "package.bin");
  std::thread bare_thread = bare.serve(kRounds);

  const std::string ours_url = fmt::format("http://127.0.0.1:{}/downloads/package.bin", (*server)->port());
  const std::string bare_url = fmt::format("http://127.0.0.1:{}/downloads/package.bin", bare.port());
  double ours = 0;
  double baseline = 0;
  for (int round = 0; round < kRounds; ++round) {
    baseline = std::max(baseline, curl_speed(bare_url));
    ours = std::max(ours, curl_speed(ours_url));
  }
  bare_thread.join();
  server->reset();
  runtime.stop();
  fs::remove_all(dir);

  fmt::print("512 MiB package by curl, best of {} rounds\n", kRounds);
  fmt::print("  sendfile sender: {:8.1f} MB/s\n", baseline / 1e6);
  fmt::print("  update server:   {:8.1f} MB/s\n", ours / 1e6);
  fmt::print("  ratio:           {:8.2f} (target at least 0.70)\n", baseline > 0 ? ours / baseline : 0.0);
  return ours > 0 && baseline > 0 ? 0 : 1;
}
