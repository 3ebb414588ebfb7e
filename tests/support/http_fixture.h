// Loopback HTTP(S) servers for the tests of HTTP clients and servers: the Python
// fixture server (tests/support/http_fixture_server.py, Python's http.server with
// a few rule-made routes), a test CA with a server certificate made by openssl, and
// `openssl s_server -WWW` serving a folder over https.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pexolan::testing {

// A child process that prints its port on the first line of its standard output and
// may print more lines later; killed (SIGTERM, then awaited) on destruction.
class ChildServer {
 public:
  // Starts `argv` (argv[0] a full path) in `cwd` (empty: this process's). With `port`
  // 0 the first line gives the port; otherwise the program was told `port` and counts
  // as up once it printed a line holding `ready_text`.
  ChildServer(std::vector<std::string> argv, std::string address, int port = 0, const std::string& ready_text = {},
              const std::filesystem::path& cwd = {});
  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // "<scheme>://<address>:<port><path>"
  std::string url(const std::string& path, const std::string& scheme = "http") const;
  // The next line the program prints; "<no line>" after 30 s, "<closed>" at its end.
  std::string next_line();
  // The request paths the fixture server reported so far ("GET /x"), without waiting
  // beyond what is already printed. Header lines ("H name: value") are kept apart.
  std::vector<std::string> requests();
  const std::vector<std::string>& header_lines() const { return headers_; }

 private:
  enum class Read { Some, Nothing, Closed };
  Read read_some(int timeout_ms);

  std::string address_;
  pid_t pid_ = 0;
  int stdout_ = -1;
  int port_ = 0;
  std::string buffer_;
  std::vector<std::string> headers_;
};

// The Python fixture server on `address` (a 127.0.0.x address), serving `root`;
// over TLS with the certificate pair when given.
ChildServer start_python_http_server(const std::string& address, const std::filesystem::path& root,
                                     const std::filesystem::path& cert = {}, const std::filesystem::path& key = {});

// A test CA and a server certificate for the given IP addresses, in `dir`:
// ca.pem, server.pem, server.key.
struct TestCertificates {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& ips);

// `openssl s_server -WWW` serving the files of `root` over https on address:port
// (a free port is chosen).
ChildServer start_openssl_www_server(const std::string& address, const std::filesystem::path& root,
                                     const TestCertificates& certificates);

// A TCP port on `address` that nothing listens on right now.
int free_tcp_port(const std::string& address);

}  // namespace pexolan::testing
