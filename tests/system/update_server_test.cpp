// The LAN update server against outside clients: the curl program, raw sockets, and
// the manifest search of this program with the server as its LAN peer.
#include "common/runtime.h"
#include "common/sha256.h"
#include "fixtures.h"
#include "http_fixture.h"
#include "system/local_updater.h"
#include "system/update_check.h"
#include "system/update_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

using namespace pexolan;
using namespace pexolan::system;
using namespace std::chrono_literals;
using pexolan::testing::run_process;
using pexolan::testing::write_file;
namespace fs = std::filesystem;

namespace {

// A connected loopback TCP client.
class RawClient {
 public:
  // `from`: the loopback address to connect from (any of 127.0.0.0/8).
  explicit RawClient(std::uint16_t port, const char* from = nullptr) {
    // Close-on-exec keeps this socket out of the curl and ss programs the tests start; an
    // inherited copy would hold the connection open after the destructor closed it.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      // The local port stays 0, so the kernel picks a free one for the chosen address. When the
      // bind fails the constructor returns with connected_ still false, and the destructor closes
      // the descriptor.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // A TCP connect succeeds once the kernel has completed the handshake, so connected() does not
    // say that the server has accepted or kept the connection. The cap tests rely on read_to_end()
    // and closed() for that.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // Tests that hold connections open keep the object alive; destroying it is what makes the client
  // leave.
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor, and a copy would close it twice. Declaring these also rules
  // out moving, which is why the tests keep clients in unique_ptr when they need a vector of them.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE that would
  // end the whole test program. ASSERT_EQ leaves only this method, so the calling test goes on
  // after the failure is recorded.
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // Everything until the server closes (at most `limit`).
  std::string read_to_end(std::chrono::milliseconds limit = 30s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polling in slices of 100 ms lets the loop notice the deadline even when the server sends
    // nothing and keeps the connection open.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed. The bytes received before it are returned.
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(chunk, static_cast<std::size_t>(n));
    }
    // The limit ran out with the connection still open. The text alone cannot tell this from a
    // close, so a test that expects a close also checks closed().
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// Records the ports a server announces, in order and with repeats. The mutex allows the sink to be
// called on another thread while a test reads. The sink keeps a pointer to this object, which must
// therefore outlive each server given it.
struct Announcements {
  std::mutex mutex;
  std::vector<std::uint16_t> ports;
  std::function<void(std::uint16_t)> sink() {
    return [this](std::uint16_t port) {
      std::lock_guard lock(mutex);
      ports.push_back(port);
    };
  }
  // Returns a copy taken under the lock, so the caller can compare it while further announcements
  // arrive.
  std::vector<std::uint16_t> seen() {
    std::lock_guard lock(mutex);
    return ports;
  }
};

// 3145745 bytes: 48 blocks of 65536 and 17 bytes more, so a transfer takes many writes and ends in
// a partial block.
const std::string kInstaller = std::string(3 * 1024 * 1024 + 17, 'I');

// Gives each test its own folder with a manifest, two packages the manifest names and entries it
// does not name. A test calls start() and stores the result in server_ before using url() or
// raw(), which read the port from it.
class UpdateServerTest : public ::testing::Test {
 protected:
  UpdateServerTest() {
    write_file(folder() / "Pexolan-Setup.exe", kInstaller);
    write_file(folder() / "pexolan.exe", "portable");
    write_file(folder() / "private.txt", "not for the LAN");
    write_file(folder() / "%2Fpexolan.exe", "named as written");
    fs::create_directories(folder() / "sub.exe");
    // The paths are written as a build machine might leave them, with folders and both kinds of
    // slash, and the doubled backslash is JSON's escape for one. Only the last component matters
    // to the server: "C:/x/pexolan.exe" is offered as "pexolan.exe", here because portableUrl is
    // empty.
    write_manifest(R"({"version":"1.3.0","notes":"n","installerUrl":"builds\\Pexolan-Setup.exe","exePath":"C:/x/pexolan.exe",)"
                   R"("portableUrl":"","sha256":"ab"})");
  }

  fs::path folder() const { return dir_ / "updates"; }
  void write_manifest(const std::string& text) const {
    fs::create_directories(folder());
    write_file(folder() / "version.json", text);
  }

  // Overwrites address, port, folder and announcement in the options given, so a test sets only
  // the rest, such as idle_limit. Port 0 asks the kernel for a free port, which server_->port()
  // then reports. A failed start records a test failure and returns null.
  std::unique_ptr<UpdateServer> start(UpdateServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    options.update_dir = folder();
    options.announce = announced_.sink();
    auto server = UpdateServer::start(runtime_, std::move(options));
    EXPECT_TRUE(server) << server.error().text();
    return server ? std::move(*server) : nullptr;
  }

  // Without its -f option curl exits with 0 on a 4xx answer too, so the check here concerns the
  // transfer and the callers examine the status.
  std::string curl(const std::vector<std::string>& args) {
    auto done = run_process("/usr/bin/curl", args);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    return done.out;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + path; }
  // Sends one request on a connection of its own. The answer is complete when the server closes,
  // so a server that kept the connection would make this wait for the full read limit.
  std::string raw(std::string_view request) {
    RawClient client(server_->port());
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.read_to_end();
  }

  // Members are destroyed in reverse order: the server goes first, while the announcement sink,
  // the runtime and the folder it uses still exist. Keep server_ last.
  pexolan::testing::TempDir dir_;
  Runtime runtime_{2, 2};
  Announcements announced_;
  std::unique_ptr<UpdateServer> server_;
};

// Head and body are split behind the first blank line, which stays with the head. Both functions
// need a response that has one: npos plus 4 wraps round to 3, and body_of throws on an empty
// string.
std::string head_of(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }
std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// An array, not a pointer, so that sizeof counts the bytes behind the embedded NUL; the case that
// uses it subtracts 1 for the terminator. Built from a plain pointer, the request would stop at
// "pexolan.exe" and the NUL would never be sent.
constexpr char kNulName[] = "GET /downloads/pexolan.exe\0.txt HTTP/1.1\r\n\r\n";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kBadName = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kBadMethod = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST_F(UpdateServerTest, AnnouncesItsPortAndServesTheManifestForTheAskingHost) {
  server_ = start();
  // Read without waiting: the announcement has to be made by the time start() returns, and exactly
  // once.
  EXPECT_EQ(announced_.seen(), std::vector<std::uint16_t>{server_->port()});
  const std::string get = curl({"-s", "-i", "-H", "HOST: 192.168.0.20:49156", url("/version.json")});
  const std::string body = body_of(get);
  EXPECT_EQ(head_of(get), "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  // The stored "notes" comes back as "changelog", and fields the manifest lacks come back as empty
  // strings. The comparison is on exact text, so key order and indentation count as well.
  EXPECT_EQ(body,
            "{\n  \"version\": \"1.3.0\",\n  \"changelog\": \"n\",\n  \"publishedAt\": \"\",\n"
            "  \"installerUrl\": \"http://192.168.0.20:49156/downloads/Pexolan-Setup.exe\",\n"
            "  \"portableUrl\": \"http://192.168.0.20:49156/downloads/pexolan.exe\",\n"
            "  \"installerSha256\": \"\",\n  \"portableSha256\": \"\",\n  \"exePath\": \"C:/x/pexolan.exe\",\n"
            "  \"sha256\": \"ab\"\n}");
  // HEAD: the same head, no body.
  const std::string head = curl({"-s", "-I", "-H", "HOST: 192.168.0.20:49156", url("/version.json")});
  EXPECT_EQ(head, head_of(get));
  // latest.json is the same route; without a Host the loopback address and port stand in.
  const std::string latest = body_of(curl({"-s", "-i", "-H", "Host:", url("/latest.json")}));
  // "Host:" with no value makes curl leave the header out altogether.
  EXPECT_NE(latest.find("\"http://127.0.0.1:" + std::to_string(server_->port()) + "/downloads/pexolan.exe\""),
            std::string::npos)
      << latest;
}

TEST_F(UpdateServerTest, ManifestRewriteCases) {
  server_ = start();
  struct Case {
    std::string manifest;
    std::string installer;
    std::string portable;
  };
  // Links built by the server start with the Host value sent below, "h:1"; a value that passes
  // through unchanged does not.
  const std::string here = "http://h:1/downloads/";
  // A value beginning with "http" is kept, any other is cut to its last component and put behind
  // the downloads address. portableUrl wins over exePath: with "dist/q.exe" and "p.exe" the link
  // names q.exe.
  const std::vector<Case> cases = {
      {R"({"version":"1","installerUrl":"https://cdn.test/s.exe"})", "https://cdn.test/s.exe", ""},
      {R"({"version":"1","installerUrl":"s.exe"})", here + "s.exe", ""},
      {R"({"version":"1","exePath":"D:\\apps\\p.exe"})", "", here + "p.exe"},
      {R"({"version":"1","portableUrl":"http://cdn.test/p.exe","exePath":"p.exe"})", "", "http://cdn.test/p.exe"},
      {R"({"version":"1","portableUrl":"dist/q.exe","exePath":"p.exe"})", "", here + "q.exe"},
      {R"({"version":"1","installerUrl":"httpsetup.exe"})", "httpsetup.exe", ""},  // begins with "http"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    // The server keeps running while the file changes, so each answer must come from the manifest
    // as it is at that request.
    write_manifest(c.manifest);
    const auto served = nlohmann::json::parse(body_of(raw("GET /version.json HTTP/1.1\r\nHost: h:1\r\n\r\n")));
    // A missing key would read as JSON null, which differs from "", so these checks also require
    // both fields to be present when empty.
    EXPECT_EQ(served["installerUrl"], c.installer);
    EXPECT_EQ(served["portableUrl"], c.portable);
  }
  fs::remove(folder() / "version.json");
  EXPECT_EQ(raw("GET /version.json HTTP/1.1\r\n\r\n"), kNotFound);
}

TEST_F(UpdateServerTest, RequestsToResponses) {
  server_ = start();
  struct Case {
    std::string request;
    std::string head;  // the whole head, or only its status line when it ends in "\r\n" once
    std::string body;
  };
  // Content-Length 8 is the length of "portable". The HEAD case expects the same head with an
  // empty body.
  const std::string file_head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 8\r\nConnection: close\r\n\r\n";
  // Names with a separator, a colon, a NUL or "..", and empty names, get 400; well-formed names
  // that are not offered get 404. A query is cut off a download name but not off the manifest
  // path, so "/version.json?v=2" is an unknown path. Methods are case-sensitive, while tabs and
  // bare line feeds are accepted as separators.
  const std::vector<Case> cases = {
      {"GET /downloads/pexolan.exe HTTP/1.1\r\n\r\n", file_head, "portable"},
      {"HEAD /downloads/pexolan.exe HTTP/1.1\r\n\r\n", file_head, ""},
      {"GET /downloads/pexolan.exe?v=2 HTTP/1.1\r\n\r\n", file_head, "portable"},
      {"GET /version.json?v=2 HTTP/1.1\r\n\r\n", kNotFound, ""},
      {"GET /downloads/ HTTP/1.1\r\n\r\n", kBadName, ""},
      {"GET /downloads/?x HTTP/1.1\r\n\r\n", kBadName, ""},
      {"GET /downloads/../version.json HTTP/1.1\r\n\r\n", kBadName, ""},
      {"GET /downloads/a..b HTTP/1.1\r\n\r\n", kBadName, ""},
      {"GET /downloads/sub/x HTTP/1.1\r\n\r\n", kBadName, ""},
      {"GET /downloads/a\\b HTTP/1.1\r\n\r\n", kBadName, ""},
      {"GET /downloads/C:x HTTP/1.1\r\n\r\n", kBadName, ""},
      {std::string(kNulName, sizeof kNulName - 1), kBadName, ""},
      {"GET /downloads/%2Fpexolan.exe HTTP/1.1\r\n\r\n", kNotFound, ""},  // not decoded, and not in the manifest
      {"GET /downloads/private.txt HTTP/1.1\r\n\r\n", kNotFound, ""},    // in the folder, not in the manifest
      {"GET /downloads/version.json HTTP/1.1\r\n\r\n", kNotFound, ""},
      {"GET /downloads/sub.exe HTTP/1.1\r\n\r\n", kNotFound, ""},
      {"GET /Version.json HTTP/1.1\r\n\r\n", kNotFound, ""},
      {"GET / HTTP/1.1\r\n\r\n", kNotFound, ""},
      {"GET\r\n\r\n", kNotFound, ""},  // no target: "/"
      {"POST /version.json HTTP/1.1\r\n\r\n", kBadMethod, ""},
      {"get /version.json HTTP/1.1\r\n\r\n", kBadMethod, ""},
      {"\r\n\r\n", kBadMethod, ""},
      {"GET\t/downloads/pexolan.exe\tHTTP/1.1\n\n", file_head, "portable"},
      {"\xff\xfe /version.json\r\n", kBadMethod, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string response = raw(c.request);
    EXPECT_EQ(head_of(response), c.head);
    EXPECT_EQ(body_of(response), c.body);
  }
}

// The manifest names a file that is a link out of the folder: nothing behind it is
// served, whether the link was there at the start or put there since.
TEST_F(UpdateServerTest, ALinkTheManifestNamesIsNeverFollowed) {
  // The target lies beside the update folder, not in it. HEAD is tried as well as GET below,
  // because a 200 with a Content-Length of 13 would already tell something about this file.
  write_file(dir_ / "secret.txt", "private data!");
  write_manifest(R"({"version":"1.3.0","notes":"n","installerUrl":"Pexolan-Setup.exe","portableUrl":"pexolan.exe",)"
                 R"("exePath":"","sha256":"ab"})");
  // create_symlink fails on a path that exists, so the regular file has to go first.
  fs::remove(folder() / "pexolan.exe");
  fs::create_symlink(dir_ / "secret.txt", folder() / "pexolan.exe");
  server_ = start();
  for (const char* request : {"GET /downloads/pexolan.exe HTTP/1.1\r\n\r\n", "HEAD /downloads/pexolan.exe HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(raw(request), kNotFound);
  }
  // A link put in place of a served file while the server runs.
  fs::rename(folder() / "Pexolan-Setup.exe", dir_ / "kept.exe");
  fs::create_symlink(dir_ / "secret.txt", folder() / "Pexolan-Setup.exe");
  EXPECT_EQ(raw("GET /downloads/Pexolan-Setup.exe HTTP/1.1\r\n\r\n"), kNotFound);
}

// A folder another user can write to is never served; the owner's own is.
TEST_F(UpdateServerTest, AFolderWritableByOthersIsNotServed) {
  // The settings are saved outside the update folder, so changing that folder's mode or owner does
  // not affect reading them.
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  UpdaterPlaces places{[data]() -> Result<fs::path> { return data; }, fs::path("/opt/app/pexolan")};
  ASSERT_TRUE(save_updater_config(places, UpdaterConfigUpdate{folder().string(), {}, {}, true, true, false}));
  // No update_dir is set here: the folder comes from the settings saved above, through
  // start_update_host_server.
  auto listener = [&] {
    UpdateServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.announce = announced_.sink();
    return options;
  };
  const std::vector<std::string> app_args{"pexolan"};
  struct Case {
    std::string name;
    std::function<void()> make;
    bool served;
  };
  // Returns a step that sets the mode exactly. With replace, nothing of an earlier case remains,
  // such as the sticky bit of 01777 when 0775 follows.
  const auto mode = [&](fs::perms perms) {
    return [this, perms] { fs::permissions(folder(), perms, fs::perm_options::replace); };
  };
  const std::vector<Case> cases = {
      {"0755", mode(fs::perms(0755)), true},
      {"0777", mode(fs::perms(0777)), false},
      {"sticky 1777", mode(fs::perms(01777)), false},
      {"group-writable 0775", mode(fs::perms(0775)), false},
      {"owned by nobody", [&] {
         // The mode goes back to 0755, which the first case shows is served, so the owner alone
         // decides here. Giving a folder to another user needs root rights; without them the chown
         // fails and so does the test.
         mode(fs::perms(0755))();
         ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the test's own user as owner, whatever the case before it left.
    ASSERT_EQ(::chown(folder().c_str(), ::geteuid(), ::getegid()), 0);
    c.make();
    // A fresh slot for each case, so a port seen below belongs to this start; port 0 means that no
    // server is running.
    UpdateServerSlot slot;
    start_update_host_server(slot, runtime_, app_args, places, listener());
    EXPECT_EQ(slot.port() != 0, c.served);
  }
}

TEST_F(UpdateServerTest, CurlAgainstTheServer) {
  server_ = start();
  struct Case {
    std::vector<std::string> args;
    std::string status_line;
  };
  // curl sends the word after -X as it stands, so "get" reaches the server in lower case.
  const std::vector<Case> cases = {
      {{"-X", "POST"}, "HTTP/1.1 405 Method Not Allowed"},
      {{"-X", "get"}, "HTTP/1.1 405 Method Not Allowed"},
      {{"-X", "GET"}, "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-s", "-i"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(url("/version.json"));
    EXPECT_TRUE(curl(args).starts_with(c.status_line + "\r\n")) << c.args[1];
  }
  // The package streamed whole, and HEAD gives the same length.
  const fs::path fetched = dir_ / "fetched.exe";
  // The query must not become part of the file name. Comparing hashes keeps a mismatch down to two
  // short lines instead of megabytes of output.
  curl({"-s", "-o", fetched.string(), url("/downloads/Pexolan-Setup.exe?x=1")});
  EXPECT_EQ(sha256_hex(pexolan::testing::read_file(fetched)), sha256_hex(kInstaller));
  const std::string head = curl({"-s", "-I", url("/downloads/Pexolan-Setup.exe")});
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kInstaller.size()) + "\r\n"), std::string::npos) << head;
  // Names the manifest does not give, though in the folder.
  EXPECT_TRUE(curl({"-s", "-i", url("/downloads/private.txt")}).starts_with("HTTP/1.1 404 Not Found\r\n"));
  // Without --path-as-is curl would resolve the ".." itself and ask for "/private.txt", and the
  // server's check of the name would not be reached.
  EXPECT_TRUE(curl({"-s", "-i", "--path-as-is", url("/downloads/../private.txt")}).starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST_F(UpdateServerTest, ReadsOnlyTheFirstSegment) {
  server_ = start();
  RawClient client(server_->port());
  // The request line is complete but no blank line follows, and the client sends nothing more. The
  // answer has to come from this first read alone, with the server's own address in the links
  // because no Host is known.
  client.send("GET /version.json HTTP/1.1\r\n");  // the Host line never comes
  const std::string response = client.read_to_end();
  EXPECT_TRUE(client.closed());
  EXPECT_NE(body_of(response).find("http://127.0.0.1:" + std::to_string(server_->port()) + "/downloads/"),
            std::string::npos);
}

TEST_F(UpdateServerTest, ASilentClientIsClosedWithoutAnAnswer) {
  server_ = start();  // the real idle limit, 10 s
  RawClient client(server_->port());
  // The limit of 60 s lies well above the idle limit, so the read ends through the server's close;
  // closed() confirms that it was not the timeout.
  const std::string got = client.read_to_end(60s);
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(got, "");
}

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

TEST_F(UpdateServerTest, TheConnectionOverTheCapIsClosedAtOnce) {
  UpdateServerOptions options;
  // Far longer than the 30 s a read waits, so a close seen in this test comes from the cap and not
  // from the idle limit.
  options.idle_limit = 120s;
  server_ = start(options);
  // Sixteen addresses with their four silent connections each fill the cap.
  constexpr int kAddresses = kMaxUpdateConnections / kMaxIdleUpdateConnectionsPerAddress;
  std::vector<std::unique_ptr<RawClient>> held;
  // Four connections per address is the most one address may keep silent, so none of these is
  // closed in favour of a newer one and all 64 stay: 16 addresses times 4.
  for (int a = 1; a <= kAddresses; ++a) {
    for (std::size_t i = 0; i < kMaxIdleUpdateConnectionsPerAddress; ++i) {
      held.push_back(std::make_unique<RawClient>(server_->port(), loopback(a).c_str()));
      ASSERT_TRUE(held.back()->connected());
    }
  }
  RawClient over(server_->port(), loopback(kAddresses + 1).c_str());
  EXPECT_EQ(over.read_to_end(), "");
  EXPECT_TRUE(over.closed());
  // One of the 64 leaves: a new client is served again.
  held.front()->send("GET /nothing HTTP/1.1\r\n\r\n");
  // The answer also shows that the oldest held connection was still being served while the cap was
  // full.
  EXPECT_EQ(held.front()->read_to_end(), kNotFound);
  held.erase(held.begin());
  // The server may notice the departure a little later, so the attempt is repeated, each time on a
  // new connection.
  EXPECT_TRUE(pexolan::testing::eventually([&] {
    RawClient client(server_->port(), loopback(kAddresses + 1).c_str());
    client.send("GET / HTTP/1.1\r\n\r\n");
    return client.read_to_end() == kNotFound;
  }));
}

// One address opens the whole cap's worth of silent connections and keeps them:
// its own oldest silent ones are closed for the newer, and a real request, from it
// or from another address, is still answered.
TEST_F(UpdateServerTest, SilentConnectionsOfOneAddressLockNoOneOut) {
  UpdateServerOptions options;
  options.idle_limit = 120s;  // only the server's own limits may close them
  server_ = start(options);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (std::size_t i = 0; i < kMaxUpdateConnections; ++i) {
    silent.push_back(std::make_unique<RawClient>(server_->port(), "127.0.0.1"));
    ASSERT_TRUE(silent.back()->connected());
  }
  // All but the newest four are closed by the server, without an answer.
  for (std::size_t i = 0; i + kMaxIdleUpdateConnectionsPerAddress < silent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(silent[i]->read_to_end(), "");
    EXPECT_TRUE(silent[i]->closed());
  }
  for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(from);
    RawClient client(server_->port(), from);
    ASSERT_TRUE(client.connected());
    client.send("GET /downloads/pexolan.exe HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(client.read_to_end()), "portable");
  }
}

TEST_F(UpdateServerTest, ThisServerAsTheLanPeerOfTheSearch) {
  server_ = start();
  UpdaterConfig config;
  // Neither the external address nor the folder can supply a manifest, which leaves the peer as
  // the source; source_url below confirms it.
  config.external_url = "///";
  config.update_dir = (dir_ / "no-folder").string();
  lan::LanDiscoveredPeer peer;
  peer.ip = "127.0.0.1";
  peer.update_port = server_->port();
  auto search = find_update_manifest(config, {peer}, ManifestFetchSettings{std::chrono::seconds(60), ""});
  const ManifestSearchResult got = runtime_.block_on(std::move(search));
  ASSERT_TRUE(got.manifest);
  EXPECT_EQ(got.manifest->version, "1.3.0");
  EXPECT_EQ(got.source_url, "http://127.0.0.1:" + std::to_string(server_->port()) + "/version.json");
  // The package URL it names is one this server serves.
  const std::string package = curl({"-s", got.manifest->portable_url});
  EXPECT_EQ(package, "portable");
}

// The settings decide: two quick saves leave one listener, a switched-off server
// announces 0, and the service role starts nothing.
TEST_F(UpdateServerTest, StartFollowsTheSettingsAndLeavesOneListener) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  UpdaterPlaces places{[data]() -> Result<fs::path> { return data; }, fs::path("/opt/app/pexolan")};
  // A fixed port instead of 0: each restart has to bind the same number again, and ss can filter
  // on it.
  const int port = pexolan::testing::free_tcp_port("127.0.0.1");
  auto listener = [&] {
    UpdateServerOptions options;
    options.address = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(port);
    options.announce = announced_.sink();
    return options;
  };
  // ss runs without a header line and lists listening TCP sockets only, one per line, so the
  // number of newlines is the number of listeners.
  auto listeners = [&] {
    auto done = run_process("/usr/bin/ss", {"-Hltn", "sport = :" + std::to_string(port)});
    return std::count(done.out.begin(), done.out.end(), '\n');
  };
  UpdateServerSlot slot;
  const std::vector<std::string> app_args{"pexolan"};
  // Each round saves and starts again on the same slot. The old listener has to release the port
  // for the next one, and the checks below see one listener on the expected port.
  for (bool enabled : {true, true, true}) {
    ASSERT_TRUE(save_updater_config(places, UpdaterConfigUpdate{folder().string(), {}, {}, enabled, true, false}));
    start_update_host_server(slot, runtime_, app_args, places, listener());
  }
  EXPECT_EQ(listeners(), 1);
  EXPECT_EQ(slot.port(), port);

  ASSERT_TRUE(save_updater_config(places, UpdaterConfigUpdate{folder().string(), {}, {}, false, true, false}));
  start_update_host_server(slot, runtime_, app_args, places, listener());
  EXPECT_EQ(listeners(), 0);
  // The announced 0 replaces the port announced earlier, so peers are not left with a port nobody
  // listens on.
  EXPECT_EQ(announced_.seen().back(), 0);

  // Enabled again, but the folder is gone.
  ASSERT_TRUE(save_updater_config(places, UpdaterConfigUpdate{(dir_ / "gone").string(), {}, {}, true, true, false}));
  start_update_host_server(slot, runtime_, app_args, places, listener());
  EXPECT_EQ(slot.port(), 0);

  ASSERT_TRUE(save_updater_config(places, UpdaterConfigUpdate{folder().string(), {}, {}, true, true, false}));
  const std::vector<std::string> service_args{"pexolan", "--service"};
  // The slot is already empty from the step before, so a port would show a start. The count is
  // compared as well because the service role must not announce anything, not even the 0 of a
  // switched-off server.
  const auto before = announced_.seen().size();
  start_update_host_server(slot, runtime_, service_args, places, listener());
  EXPECT_EQ(slot.port(), 0);
  EXPECT_EQ(announced_.seen().size(), before);
}

TEST_F(UpdateServerTest, ABoundPortIsABindFailure) {
  server_ = start();
  UpdateServerOptions options;
  options.address = "127.0.0.1";
  // The port the running server was given, so the second bind to the same address must fail.
  options.port = server_->port();
  options.update_dir = folder();
  auto second = UpdateServer::start(runtime_, options);
  ASSERT_FALSE(second);
  // 98 is EADDRINUSE on Linux; the text must carry the system's error number.
  EXPECT_NE(second.error().text().find("(os error 98)"), std::string::npos) << second.error().text();
}

TEST(UpdateRequestReading, HostHeaderSearch) {
  struct Case {
    std::string text;
    std::optional<std::string> host;
  };
  // The search skips the first line, does not stop at a blank line and takes the first match.
  // Names are trimmed and compared without case, and only the first colon separates, so "hOsT:c:2"
  // gives "c:2". An empty value is found as "", which differs from no header at all.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: a:1\r\n\r\n", "a:1"},
      {"GET / HTTP/1.1\r\nHOST:   b  \r\n\r\n", "b"},
      {"GET / HTTP/1.1\r\nX: 1\r\nhOsT:c:2\r\n\r\n", "c:2"},
      {"GET / HTTP/1.1\r\nno colon\r\n host :d\r\n", "d"},
      {"GET / HTTP/1.1\r\n\r\nHost: after-the-blank-line\r\n", "after-the-blank-line"},
      {"Host: first-line\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHosts: x\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: one\r\nHost: two\r\n", "one"},
      {"GET / HTTP/1.1\nHost:\n", ""},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_host_header(c.text), c.host);
  }
}

}  // namespace
