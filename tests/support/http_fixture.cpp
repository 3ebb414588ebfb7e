/*
 * Runs helper servers as child processes and follows them through a pipe on their standard output.
 * The ChildServer constructor spawns the program and blocks until it has printed its port or a
 * ready text; after that, next_line() and requests() both consume the same buffer_, so a line
 * taken by one is gone for the other. The start functions build command lines for the Python and
 * openssl servers, and the openssl one needs certificates made beforehand.
 */
#include "http_fixture.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace pexolan::testing {

namespace fs = std::filesystem;

ChildServer::ChildServer(std::vector<std::string> argv, std::string address, int port, const std::string& ready_text,
                         const fs::path& cwd)
    : address_(std::move(address)), port_(port) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the copy that adddup2 puts on descriptor 1
  // lacks the flag and survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  // The pointers refer to the strings inside argv, which must stay unchanged until posix_spawn
  // returns.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is closed by now, so a read reports the end of the stream once the
  // child side has closed its copies.
  stdout_ = out[0];
  if (rc != 0) {
    pid_ = 0;
    throw std::runtime_error("posix_spawn failed for " + argv[0]);
  }
  if (port_ == 0) {
    const std::string line = next_line();
    // stoi also throws on "<no line>" and "<closed>", so a silent or dead child ends up here too:
    // the test is marked failed, port_ stays 0 and construction still completes.
    try {
      port_ = std::stoi(line);
    } catch (...) {
      ADD_FAILURE() << argv[0] << " printed no port: " << line;
    }
    return;
  }
  // Lines before the ready text are dropped. The 30 s limit in next_line() starts afresh with each
  // read, so a child that keeps printing can extend this wait.
  while (true) {
    const std::string line = next_line();
    if (line.find(ready_text) != std::string::npos) return;
    if (line == "<no line>" || line == "<closed>") {
      ADD_FAILURE() << argv[0] << " did not print " << ready_text;
      return;
    }
  }
}

// waitpid has no time limit: destruction lasts until the child has really ended, which also reaps
// it.
ChildServer::~ChildServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_ >= 0) ::close(stdout_);
}

std::string ChildServer::url(const std::string& path, const std::string& scheme) const {
  return scheme + "://" + address_ + ":" + std::to_string(port_) + path;
}

// A closed pipe makes poll return at once and read give 0, hence Closed; a timeout or a poll error
// gives Nothing.
ChildServer::Read ChildServer::read_some(int timeout_ms) {
  pollfd p{stdout_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return Read::Nothing;
  char chunk[4096];
  const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
  if (n <= 0) return Read::Closed;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return Read::Some;
}

// One read may bring several lines or part of one; whatever follows the first newline stays in
// buffer_ for the next call.
std::string ChildServer::next_line() {
  std::size_t end;
  while ((end = buffer_.find('\n')) == std::string::npos) {
    switch (read_some(30'000)) {
      case Read::Nothing: return "<no line>";
      case Read::Closed: return "<closed>";
      case Read::Some: break;
    }
  }
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  return line;
}

// Each request is returned once, while headers_ keeps growing across calls: "H Accept: x" is
// stored as "Accept: x". An unfinished last line waits in buffer_ for a later call.
std::vector<std::string> ChildServer::requests() {
  while (read_some(0) == Read::Some) {
  }
  std::vector<std::string> out;
  std::size_t end;
  while ((end = buffer_.find('\n')) != std::string::npos) {
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    if (line.starts_with("H ")) {
      headers_.push_back(line.substr(2));
    } else {
      out.push_back(std::move(line));
    }
  }
  return out;
}

ChildServer start_python_http_server(const std::string& address, const fs::path& root, const fs::path& cert,
                                     const fs::path& key) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(PEXOLAN_SOURCE_DIR) + "/tests/support/http_fixture_server.py",
                                address, "--root", root.string()};
  if (!cert.empty()) {
    argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
  }
  // Leaving the port at 0 makes the constructor read it from the first printed line.
  return ChildServer(std::move(argv), address);
}

TestCertificates make_test_certificates(const fs::path& dir, const std::vector<std::string>& ips) {
  fs::create_directories(dir);
  std::string names = "subjectAltName=";
  for (std::size_t i = 0; i < ips.size(); ++i) names += (i ? ",IP:" : "IP:") + ips[i];
  write_file(dir / "ext.cnf", names + "\n");
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  // The order matters: the CA pair comes first, then the server key with its signing request, then
  // the CA signs that request and adds the alternative names from ext.cnf.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       (dir / "ca.key").string(), "-out", out.ca.string(), "-days", "2", "-subj", "/CN=Loopback Test CA"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out.key.string(),
       "-out", (dir / "server.csr").string(), "-subj", "/CN=" + ips.front()},
      {"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", out.ca.string(), "-CAkey",
       (dir / "ca.key").string(), "-CAcreateserial", "-out", out.cert.string(), "-days", "2", "-extfile",
       (dir / "ext.cnf").string()},
  };
  for (const auto& step : steps) {
    auto done = run_process("/usr/bin/openssl", step);
    EXPECT_EQ(done.exit_code, 0) << done.err;
  }
  return out;
}

// -WWW serves files relative to the working directory, so the child starts in root; relative
// certificate paths would be looked up there as well.
ChildServer start_openssl_www_server(const std::string& address, const fs::path& root,
                                     const TestCertificates& certificates) {
  const int port = free_tcp_port(address);
  std::vector<std::string> argv{"/usr/bin/openssl", "s_server", "-accept", address + ":" + std::to_string(port),
                                "-cert", certificates.cert.string(), "-key", certificates.key.string(), "-WWW"};
  return ChildServer(std::move(argv), address, port, "ACCEPT", root);
}

// Binding to port 0 lets the kernel pick a port, which getsockname reads back. The result is 0 if
// either call fails, and the port is held only until the close, so use it promptly.
int free_tcp_port(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
  socklen_t size = sizeof in;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size) == 0) {
    port = ntohs(in.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace pexolan::testing
