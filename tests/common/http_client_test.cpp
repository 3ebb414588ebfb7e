// The HTTP client against loopback servers that are not ours: the Python fixture
// server (plain and TLS with a test CA) for statuses, redirect chains, body caps,
// silence and headers.
#include "common/http_client.h"
#include "common/runtime.h"
#include "fixtures.h"
#include "http_fixture.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <variant>

using namespace pexolan;
using namespace std::chrono_literals;
using pexolan::testing::ChildServer;
namespace fs = std::filesystem;

namespace {

// Listing the folder opens a descriptor of its own, which is in the list too. It adds the same one
// to each count, so counts can be compared with one another.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Options with a time-out only a transfer gone wrong reaches (loaded cores can hold
// an answering server back for seconds); tests of the time-out set their own.
http::FetchOptions loose() {
  http::FetchOptions options;
  options.total_timeout = std::chrono::seconds(120);
  return options;
}

// The folder and the certificates are made once for the suite, while the server and the runtime
// are members and so are new for each test: the requests a server lists come from one test. The
// runtime is declared after the server and is therefore destroyed before it.
class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new pexolan::testing::TempDir();
    certificates_ = new pexolan::testing::TestCertificates(
        pexolan::testing::make_test_certificates(dir_->path() / "tls", {"127.0.0.1"}));
    pexolan::testing::write_file(dir_->path() / "hello.txt", "hello");
  }
  static void TearDownTestSuite() {
    delete certificates_;
    delete dir_;
  }

  // Runs one fetch to its end on the runtime while the test thread waits. The options come by
  // value, so a test can go on changing and reusing its own set after the call.
  Result<http::FetchResponse> get(const std::string& url, http::FetchOptions options = loose()) {
    return runtime_.block_on(http::fetch(url, std::move(options)));
  }

  // Reads dir_, which is set by then, since SetUpTestSuite runs before the first test object is
  // built.
  ChildServer plain_ = pexolan::testing::start_python_http_server("127.0.0.1", dir_->path());
  Runtime runtime_{2, 2};

  static pexolan::testing::TempDir* dir_;
  static pexolan::testing::TestCertificates* certificates_;
};
pexolan::testing::TempDir* HttpClient::dir_ = nullptr;
pexolan::testing::TestCertificates* HttpClient::certificates_ = nullptr;

// An HTTP error status is still a finished exchange: got holds a response for 404 and 500 just as
// for 200. The error side is for fetches that break off or are refused.
TEST_F(HttpClient, StatusesAreReportedNotFailed) {
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/hello.txt", 200, "hello"},
      {"/status/204", 204, ""},  // a 204 has no body, whatever follows
      {"/status/304", 304, ""},
      {"/status/404", 404, "status 404"},
      {"/status/500", 500, "status 500"},
      {"/redirect/0", 302, "moved"},  // no redirects followed by default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = get(plain_.url(c.path));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
    EXPECT_EQ(got->body_bytes, c.body.size());
    EXPECT_EQ(got->final_url, plain_.url(c.path));
  }
}

// /redirect/2 leads to /redirect/1, /redirect/0 and then /body?size=4: three redirects, which a
// limit of 3 lets through. /redirect/3 needs a fourth and fails.
TEST_F(HttpClient, RedirectsFollowedUpToTheLimitEachHopChecked) {
  struct Case {
    std::string path;
    int max_redirects;
    bool refuse_downgrade;
    std::string error;      // empty: success
    std::string final_path;  // of the final response on success
  };
  const std::string elsewhere = plain_.url("/hello.txt");
  const std::vector<Case> cases = {
      {"/redirect/2", 3, false, "", "/body?size=4"},  // three redirects
      {"/redirect/3", 3, false, "Number of redirects hit maximum amount", ""},
      {"/redirect/0", 1, false, "", "/body?size=4"},
      {"/absolute?to=ftp://127.0.0.1/x", 3, false, "Redirect to a protocol that is not allowed: ftp", ""},
      {"/absolute?to=file:///etc/passwd", 3, false, "Redirect to a protocol that is not allowed: file", ""},
      {"/absolute?to=" + elsewhere, 3, true, "", "/hello.txt"},  // http to http is no downgrade
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::FetchOptions options = loose();
    options.max_redirects = c.max_redirects;
    options.refuse_https_downgrade = c.refuse_downgrade;
    auto got = get(plain_.url(c.path), options);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->final_url, plain_.url(c.final_path));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // The chain over the limit ends before its last hop is asked.
  const auto asked = plain_.requests();
  // /body?size=4 was asked by the chains from /redirect/2 and /redirect/0 but not by the one from
  // /redirect/3, which stopped before it. /redirect/2 counts twice, as a start and as the second
  // stop of the longer chain.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "GET /body?size=4"), 2);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "GET /redirect/3"), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "GET /redirect/2"), 2);
}

// The cap is inclusive: 1000 bytes pass at 1000 and 1001 do not. Without a Content-Length the size
// is not known beforehand, so the client has to count the bytes as they arrive.
TEST_F(HttpClient, BodyCapHoldsWithAndWithoutALength) {
  struct Case {
    std::string query;
    std::size_t cap;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"size=1000", 1000, true},
      {"size=1001", 1000, false},  // refused on its Content-Length
      {"size=1000&chunked=1", 1000, true},
      {"size=300000&chunked=1", 200000, false},  // refused while it arrives
      {"size=1000&nolength=1", 1000, true},
      {"size=300000&nolength=1", 200000, false},
      {"size=0", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::FetchOptions options = loose();
    options.body_cap = c.cap;
    auto got = get(plain_.url("/body?" + c.query), options);
    if (c.fits) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->body.size(), got->body_bytes);
      EXPECT_LE(got->body.size(), c.cap);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "Maximum file size exceeded");
    }
  }
}

// Callers tell the body cap's error by its kind: a sink that stops the fetch with
// the very same text is still not the cap.
TEST_F(HttpClient, OnlyTheBodyCapsErrorIsOfTheSizeLimitKind) {
  http::FetchOptions capped = loose();
  capped.body_cap = 1000;
  auto over = get(plain_.url("/body?size=300000&chunked=1"), capped);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::SizeLimitExceeded);

  http::FetchOptions sink = loose();
  // Far above the 5000 bytes to come, so only the sink can end this fetch.
  sink.body_cap = 1 << 20;
  sink.on_body = [](std::span<const char>) -> Result<void> { return fail("Maximum file size exceeded"); };
  auto stopped = get(plain_.url("/body?size=5000&chunked=1"), sink);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "Maximum file size exceeded");
  // fail() with a plain text sets no kind, so a caller who compared texts instead would take this
  // for the cap.
  EXPECT_EQ(stopped.error().kind(), std::nullopt);
}

TEST_F(HttpClient, BodySinkTakesTheBytesAndCanStopTheFetch) {
  std::size_t taken = 0;
  http::FetchOptions options = loose();
  options.body_cap = 1 << 20;
  options.on_body = [&taken](std::span<const char> chunk) -> Result<void> {
    taken += chunk.size();
    return ok();
  };
  auto got = get(plain_.url("/body?size=500000&chunked=1"), options);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(taken, 500000u);
  EXPECT_EQ(got->body_bytes, 500000u);
  // With a sink the bytes go there alone: body stays empty while body_bytes still counts the whole
  // transfer.
  EXPECT_TRUE(got->body.empty());

  options.on_body = [](std::span<const char>) -> Result<void> { return fail("disk full"); };
  auto stopped = get(plain_.url("/body?size=5000"), options);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "disk full");
}

TEST_F(HttpClient, RequestHeadersAreSent) {
  http::FetchOptions options = loose();
  options.headers = {"Cache-Control: no-cache, no-store, must-revalidate", "Pragma: no-cache"};
  options.user_agent = "Pexolan-test";
  auto got = get(plain_.url("/headers"), options);
  ASSERT_TRUE(got) << got.error().text();
  // The server sends back the request headers it received, one to a line; the newline in the
  // search makes sure that the value ends there.
  EXPECT_NE(got->body.find("Cache-Control: no-cache, no-store, must-revalidate\n"), std::string::npos) << got->body;
  EXPECT_NE(got->body.find("Pragma: no-cache\n"), std::string::npos);
  EXPECT_NE(got->body.find("User-Agent: Pexolan-test\n"), std::string::npos);
}

TEST_F(HttpClient, FailuresAreOneText) {
  struct Case {
    std::string url;
    std::string error_part;
  };
  // The third address uses a port from free_tcp_port, where no listener is expected, and the last
  // lacks its closing bracket, so it cannot be parsed as a URL.
  const std::vector<Case> cases = {
      {"file:///etc/passwd", "Protocol \"file\" not supported or disabled in libcurl"},
      {"ftp://127.0.0.1/x", "Protocol \"ftp\" not supported or disabled in libcurl"},
      {"http://127.0.0.1:" + std::to_string(pexolan::testing::free_tcp_port("127.0.0.1")) + "/", "Failed to connect"},
      {"http://[::1", "URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = get(c.url);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find(c.error_part), std::string::npos) << got.error().text();
  }
}

TEST_F(HttpClient, SilenceEndsAtTheTotalTimeout) {
  http::FetchOptions options = loose();
  // The server is asked to stay silent for six seconds, so an end after 300 ms has to come from
  // the client.
  options.total_timeout = 300ms;
  auto got = get(plain_.url("/silent?seconds=6"), options);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("timed out"), std::string::npos) << got.error().text();
}

TEST_F(HttpClient, HttpsWithTheTestCaAndNotWithoutIt) {
  ChildServer tls = pexolan::testing::start_python_http_server("127.0.0.1", dir_->path(), certificates_->cert,
                                                               certificates_->key);
  http::FetchOptions trusted = loose();
  trusted.ca_file = certificates_->ca.string();
  auto got = get(tls.url("/hello.txt", "https"), trusted);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->body, "hello");

  // The same server and page, but these options name no CA file and the test CA is in no system
  // store, so the certificate is refused.
  auto untrusted = get(tls.url("/hello.txt", "https"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos) << untrusted.error().text();

  // Out of https into http: refused before the http hop is asked.
  trusted.max_redirects = 3;
  // This needs the redirect limit above zero as well: no redirects are followed by default, and
  // the redirect itself would then come back as the answer.
  trusted.refuse_https_downgrade = true;
  auto downgrade = get(tls.url("/absolute?to=" + plain_.url("/hello.txt"), "https"), trusted);
  ASSERT_FALSE(downgrade);
  EXPECT_EQ(downgrade.error().text(), "Redirect from https to http refused");
  trusted.refuse_https_downgrade = false;
  auto allowed = get(tls.url("/absolute?to=" + plain_.url("/hello.txt"), "https"), trusted);
  ASSERT_TRUE(allowed) << allowed.error().text();
  EXPECT_EQ(allowed->final_url, plain_.url("/hello.txt"));
  const auto asked = plain_.requests();
  // Two fetches were sent towards this page, but only the allowed one reached the plain server.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "GET /hello.txt"), 1);
}

TEST_F(HttpClient, ManyFetchesAtOnceOnTheSharedRuntime) {
  // Has to be a multiple of four: each round starts four fetches, so 25 would start 28 and the
  // final count would not match.
  constexpr int kFetches = 24;
  std::atomic<int> good{0};
  auto one = [&](int i) -> asio::awaitable<void> {
    auto request = http::fetch(plain_.url("/body?size=" + std::to_string(1000 + i)), loose());
    auto got = co_await std::move(request);
    // Each fetch asks for a size of its own, 1000 to 1023 bytes, so a response handed to the wrong
    // fetch is not counted as good.
    if (got && got->body.size() == static_cast<std::size_t>(1000 + i)) ++good;
  };
  auto all = [&]() -> asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    for (int round = 0; round < kFetches; round += 4) {
      // The joined operation completes when all four have. A failed fetch is a value and not an
      // exception, so it does not cancel the others but leaves the count short.
      auto together = one(round) && one(round + 1) && one(round + 2) && one(round + 3);
      co_await std::move(together);
    }
  };
  runtime_.block_on(all());
  EXPECT_EQ(good.load(), kFetches);
}

// The descriptors of the process once curl's one-time set-up has run.
std::size_t descriptors_after_a_first_fetch(Runtime& runtime, const std::string& url) {
  // Without a fetch before the count, descriptors that are opened at first use and then kept would
  // look like a leak.
  EXPECT_TRUE(runtime.block_on(http::fetch(url, loose())));
  return open_descriptors();
}

TEST_F(HttpClient, CancellingTheTaskAbortsTheTransferAndClosesItsSocket) {
  const std::size_t before = descriptors_after_a_first_fetch(runtime_, plain_.url("/hello.txt"));
  // The result is dropped on purpose: the list has to be rid of the first fetch, or the wait below
  // would end before the silent request is sent.
  plain_.requests();
  auto race = [&]() -> asio::awaitable<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    http::FetchOptions options = loose();
    options.total_timeout = 600s;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The timer fires once the server has seen the request, so the transfer is in flight.
    auto wait_for_request = [&]() -> asio::awaitable<void> {
      while (plain_.requests().empty()) {
        // The expiry has to be set anew each time round, since a timer that has already fired
        // completes a new wait at once.
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    // The side that finishes first cancels the other. Index 0 is the fetch and 1 the wait, so the
    // 1 expected below means that the transfer was cut off in flight.
    auto either = http::fetch(plain_.url("/silent?seconds=600"), options) || wait_for_request();
    auto outcome = co_await std::move(either);
    co_return static_cast<int>(outcome.index());
  };
  EXPECT_EQ(runtime_.block_on(race()), 1);
  // The socket need not be closed at the very moment block_on returns, so the count is given time
  // to come back.
  EXPECT_TRUE(pexolan::testing::eventually([&] { return open_descriptors() == before; }));
}

TEST_F(HttpClient, ARuntimeDestroyedMidTransferLeavesNoSocket) {
  const std::size_t before = descriptors_after_a_first_fetch(runtime_, plain_.url("/hello.txt"));
  plain_.requests();
  {
    Runtime local(1, 1);
    http::FetchOptions options = loose();
    options.total_timeout = 600s;
    // The lambda captures nothing and takes copies: it is a temporary that is gone after this
    // statement, while the coroutine runs on and owns its parameters.
    local.spawn([](std::string url, http::FetchOptions o) -> asio::awaitable<void> {
      (void)co_await http::fetch(url, o);  // never answered: the runtime goes with the fetch in flight
    }(plain_.url("/silent?seconds=600"), options));
    // Leaving the block before the request has reached the server could destroy a runtime with no
    // transfer under way, which would prove nothing.
    ASSERT_TRUE(pexolan::testing::eventually([&] { return !plain_.requests().empty(); }));
  }
  // Read once, without polling: the runtime's destructor must have closed the socket, and the
  // runtime's own descriptors, by the time it returns.
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
