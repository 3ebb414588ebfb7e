// The direct file link end to end inside a private namespace: the commands' checks,
// the serving task's accept and authentication limits, the sending and receiving
// loops, progress, cancellation and the gateway mapping.
#include "direct_file_fixture.h"
#include "lan/upnp.h"
#include "lan/upnp_test_gateway.h"

#include <boost/asio/ssl/error.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace pexolan;
using namespace pexolan::files;
using namespace pexolan::testing;
using namespace std::chrono_literals;

namespace {

// Long enough never to end a test's wait by itself.
DirectFileLimits patient() {
  // The attempt count and the progress interval keep their defaults. A test that wants a limit to
  // strike takes these values and shortens just that one, so no other limit can end the transfer
  // first.
  DirectFileLimits limits;
  limits.accept_window = 120s;
  limits.authentication = 60s;
  limits.connect = 60s;
  limits.io = 60s;
  return limits;
}

// Only the last character changes, so the result keeps the right length and alphabet and differs
// as late as possible. A token ending in 0 then ends in 1, and any other ends in 0, so the result
// cannot equal the input.
std::string hex_token_other_than(const std::string& token) {
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  return wrong;
}

class DirectLink : public DirectLinkTest {};

// The offer call returns while its serving task goes on in the runtime, which is why the same
// thread can then block in receive().
TEST_F(DirectLink, AFileTravelsIntoTheDownloadWithProgressEndingAtItsSize) {
  const std::string content = varied_bytes(3'000'000);
  const std::string id = source(content);
  download("dl", content);
  auto offered = offer("offer-1", id, content.size(), patient());
  ASSERT_TRUE(offered) << offered.error().text();
  EXPECT_EQ(offered->address, address());
  EXPECT_EQ(offered->token.size(), 64u);
  EXPECT_EQ(offered->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(has_transfer("offer-1"));

  ProgressLog progress;
  auto result = receive("dl", *offered, content.size(), progress.sink(), patient());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, (DirectFileResult{content.size(), std::nullopt}));
  EXPECT_EQ(download_bytes("dl"), content);
  // The receive has taken its entry out by the time it returns, so this needs no waiting. The
  // offer's entry belongs to a separate task and may outlive the receive for a moment.
  EXPECT_FALSE(has_transfer("dl"));
  const auto values = progress.values();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), content.size());
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  // The serving task removes its own entry once it is done.
  EXPECT_TRUE(eventually([&] { return !has_transfer("offer-1"); }));
}

// With no bytes to read there is no chunk to report, yet the final total is still sent once, as 0.
// A caller waiting for the last progress message is therefore not left hanging.
TEST_F(DirectLink, AnEmptySourceIsServedAndReceivedWithOneProgressMessage) {
  const std::string id = source("");
  download("dl", "");
  auto offered = offer("empty", id, 0, patient());
  ASSERT_TRUE(offered) << offered.error().text();
  ProgressLog progress;
  auto result = receive("dl", *offered, 0, progress.sink(), patient());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, (DirectFileResult{0, std::nullopt}));
  EXPECT_EQ(progress.values(), (std::vector<std::uint64_t>{0}));
}

// The short interval lets several messages through and checks their spacing. The one-hour interval
// outlasts the transfer, so only the final total can appear; that message is exempt from the
// spacing.
TEST_F(DirectLink, ProgressComesAtMostOncePerIntervalPlusTheFinalTotal) {
  const std::string content = varied_bytes(24 << 20, 3);
  const std::string id = source(content);
  struct Case {
    std::chrono::nanoseconds interval;
  };
  for (const auto& c : {Case{2ms}, Case{1h}}) {
    SCOPED_TRACE(c.interval.count());
    // The interval in nanoseconds makes the id unique, as in dl-2000000 for 2ms. Each case needs
    // its own download because a receive refuses one that already holds bytes.
    const std::string download_id = "dl-" + std::to_string(c.interval.count());
    download(download_id, content);
    auto offered = offer("o", id, content.size(), patient());
    ASSERT_TRUE(offered) << offered.error().text();
    DirectFileLimits limits = patient();
    limits.progress_interval = c.interval;
    ProgressLog progress;
    auto result = receive(download_id, *offered, content.size(), progress.sink(), limits);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->bytes, content.size());
    const auto entries = progress.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().second, content.size());
    for (std::size_t i = 1; i < entries.size(); ++i) {
      EXPECT_LE(entries[i - 1].second, entries[i].second);
      // Every message but the final one keeps the interval to the one before.
      if (i + 1 < entries.size()) {
        EXPECT_GE(entries[i].first - entries[i - 1].first, c.interval);
      }
    }
    if (c.interval == 1h) {
      EXPECT_EQ(entries.size(), 1u);
    }
    // The next case reuses the id "o", so the old entry must be gone before it starts.
    ASSERT_TRUE(eventually([&] { return !has_transfer("o"); }));
  }
}

TEST_F(DirectLink, CommandChecksRefuseBeforeAnythingStarts) {
  const std::string content = "0123456789";
  const std::string id = source(content);
  fs::create_directories(dir_ / "folder");
  // Registered while the file still holds 10 bytes. Later offers also ask for 10, so their
  // refusals can only come from what is on disk at that time.
  const std::string folder_id = [&] {
    auto info = register_chat_file(*chat_, source_path());
    return info ? info->id : std::string();
  }();
  download("dl", content);
  download("other-size", "abc");
  struct Case {
    std::string what;
    std::string transfer_id;
    std::string source_id;
    std::uint64_t size;
    std::string answer;
  };
  // The rows also fix the order. An id of 81 characters fails before the unknown source is looked
  // up, while one of 80 gets as far as that lookup. A size of 2^53 is refused as not exactly
  // representable, although it also differs from the source's 10 bytes.
  const std::vector<Case> offers = {
      {"id of 81 before the source", std::string(81, 'i'), "no-such-source", 10, "Invalid transfer ID"},
      {"empty id", "", id, 10, "Invalid transfer ID"},
      {"id of 80", std::string(80, 'i'), "no-such-source", 10, "Source unavailable"},
      {"size that differs", "o", id, 11, "Source size changed"},
      {"size too large", "o", id, std::uint64_t{1} << 53, "File size cannot be represented exactly"},
  };
  for (const auto& c : offers) {
    EXPECT_EQ(error_text(offer(c.transfer_id, c.source_id, c.size)), c.answer) << c.what;
  }
  // The file grows by one byte, then becomes a folder.
  write_file(source_path(), content + "x");
  EXPECT_EQ(error_text(offer("o", folder_id, 10)), "Source size changed");
  fs::remove(source_path());
  fs::create_directories(source_path());
  EXPECT_EQ(error_text(offer("o", folder_id, 10)), "Source size changed");
  EXPECT_EQ(transfer_count(), 0u);

  DirectFileOffer good;
  good.address = address();
  good.port = 1;
  good.certificate = "";
  good.token = std::string(64, 'a');
  struct ReceiveCase {
    std::string what;
    std::string download_id;
    std::string address;
    DirectFileOffer offered;
    std::uint64_t size;
    std::string answer;
  };
  auto with = [&](auto change) {
    DirectFileOffer o = good;
    change(o);
    return o;
  };
  const std::vector<ReceiveCase> receives = {
      {"no download", "none", address(), good, 10, "Download unavailable"},
      {"announced size differs", "other-size", address(), good, 10, "Invalid direct download"},
      {"endpoint differs", "dl", "10.0.0.2", with([](auto& o) { o.address = "10.0.0.3"; }), 10,
       "Direct file endpoint mismatch"},
      {"same address in two forms passes to the offer checks", "dl", "2001:db8::1",
       with([](auto& o) { o.address = "2001:0db8:0:0:0:0:0:1"; o.token = "g"; }), 10, "Invalid direct file offer"},
      {"unusable receive address", "dl", "127.0.0.1", good, 10, "Unusable direct peer address"},
      {"unusable offer address", "dl", address(), with([](auto& o) { o.address = "::1"; }), 10,
       "Unusable direct peer address"},
  };
  for (const auto& c : receives) {
    // Called directly because the fixture's receive() passes the offer's own address as the
    // endpoint, which could not produce a mismatch.
    auto answer = runtime_->block_on(receive_direct_chat_file(*runtime_, *chat_, *direct_, c.download_id, c.address,
                                                              c.offered, c.size, nullptr, {}));
    EXPECT_EQ(error_text(answer), c.answer) << c.what;
  }
  EXPECT_EQ(transfer_count(), 0u);

  // A download that already holds bytes.
  ASSERT_TRUE(write_download_chunk(*chat_, "dl", 0, std::vector<std::uint8_t>{1}, 10));
  EXPECT_EQ(error_text(receive("dl", good, 10)), "Invalid direct download");
  EXPECT_EQ(transfer_count(), 0u);
}

// Seven offers plus "served" fill the limit of eight. The room for "ninth" comes from a task that
// finished serving, and "tenth" shows that just one place was freed.
TEST_F(DirectLink, EightRunningTransfersRefuseANinthUntilOneHasEnded) {
  const std::string id = source("abc");
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(offer("o" + std::to_string(i), id, 3, patient()));
  auto served = offer("served", id, 3, patient());
  ASSERT_TRUE(served);
  EXPECT_EQ(error_text(offer("ninth", id, 3, patient())), "Too many direct file transfers");
  HandPeer peer;
  ASSERT_EQ(error_text(peer.connect(*served)), "<ok>");
  peer.send(served->token);
  EXPECT_EQ(peer.read(), "abc");
  // The served offer's task ended by itself; no cancel made the room.
  ASSERT_TRUE(eventually([&] { return !has_transfer("served"); }));
  EXPECT_EQ(error_text(offer("ninth", id, 3, patient())), "<ok>");
  EXPECT_EQ(error_text(offer("tenth", id, 3, patient())), "Too many direct file transfers");

  // This leaves seven entries, so the refusal of "o2" below cannot come from the count. It comes
  // from the id, which is still in the table as a running offer, though the text is the same.
  cancel_direct_chat_file(*direct_, "o1");
  // The download and the well-formed token carry the receive past the earlier checks, so that it
  // reaches the table.
  download("o2", "abc");
  DirectFileOffer any;
  any.address = address();
  any.port = 1;
  any.token = std::string(64, '0');
  // A receive under the id of a running offer.
  EXPECT_EQ(error_text(receive("o2", any, 3)), "Too many direct file transfers");
  // An id that is not in the table is no error.
  cancel_direct_chat_file(*direct_, "never-there");
  EXPECT_EQ(transfer_count(), 7u);
}

// Neither case sets the attempt limit, so this pins the default of eight. With seven failures the
// offer must still serve the right token in full.
TEST_F(DirectLink, EightWrongTokensEndTheOfferAndSevenLeaveItServing) {
  const std::string content = varied_bytes(100'000, 5);
  const std::string id = source(content);
  struct Case {
    int wrong;
    bool served;
  };
  for (const auto& c : {Case{8, false}, Case{7, true}}) {
    SCOPED_TRACE(c.wrong);
    auto offered = offer("o", id, content.size(), patient());
    ASSERT_TRUE(offered) << offered.error().text();
    for (int i = 0; i < c.wrong; ++i) {
      HandPeer peer;
      ASSERT_EQ(error_text(peer.connect(*offered)), "<ok>") << i;
      // The right token in uppercase is as wrong as any other.
      std::string wrong = i % 2 ? hex_token_other_than(offered->token) : offered->token;
      if (i % 2 == 0) std::transform(wrong.begin(), wrong.end(), wrong.begin(), ::toupper);
      // A token made up of digits only would be unchanged by uppercasing and would be the right
      // one, so it falls back to the altered last digit.
      if (wrong == offered->token) wrong = hex_token_other_than(offered->token);
      peer.send(wrong);
      // The read returns when the server closes the connection, so the attempts run one after
      // another, and the empty result shows that no file byte was sent.
      EXPECT_EQ(peer.read(), "") << i;
    }
    HandPeer last;
    if (!c.served) {
      // Wait for the serving task to end first; before that the listener could still be open and
      // the connection below might succeed.
      ASSERT_TRUE(eventually([&] { return !has_transfer("o"); }));
      EXPECT_NE(error_text(last.connect(*offered)), "<ok>");
      continue;
    }
    ASSERT_EQ(error_text(last.connect(*offered)), "<ok>");
    last.send(offered->token);
    EXPECT_EQ(last.read(), content);
    EXPECT_EQ(last.ended(), boost::asio::error::eof);  // ended with the close notification
    ASSERT_TRUE(eventually([&] { return !has_transfer("o"); }));
  }
}

TEST_F(DirectLink, TokensInPiecesAndBytesAfterThemAreTakenAsTheySend) {
  const std::string content = varied_bytes(5000, 6);
  const std::string id = source(content);
  auto offered = offer("o", id, content.size(), patient());
  ASSERT_TRUE(offered);
  HandPeer peer;
  ASSERT_EQ(error_text(peer.connect(*offered)), "<ok>");
  // The server has to gather the token across reads: 10 characters arrive first, then the other 54
  // together with bytes that do not belong to it. Those must neither spoil the token nor disturb
  // the file that follows.
  peer.send(offered->token.substr(0, 10));
  peer.send(offered->token.substr(10) + "extra bytes the server does not read");
  EXPECT_EQ(peer.read(), content);
}

TEST_F(DirectLink, SilentAndShortTokensCountAsFailedAttempts) {
  const std::string id = source("abc");
  DirectFileLimits limits = patient();
  // The link's own limit: long enough for a handshake on loaded cores.
  limits.authentication = kDirectAuthenticationLimit;
  // One attempt is spent on silence and one on a short token, so the offer ends only if both kinds
  // of failure count.
  limits.authentication_attempts = 2;
  auto offered = offer("o", id, 3, limits);
  ASSERT_TRUE(offered);
  {
    HandPeer silent;
    ASSERT_EQ(error_text(silent.connect(*offered)), "<ok>");
    // Nothing sent: the server closes the connection at its authentication limit.
    EXPECT_EQ(silent.read(), "");
    // One failure out of two leaves the offer in place. Checking here shows that the second
    // connection, not the first, ends it.
    EXPECT_TRUE(has_transfer("o"));
  }
  {
    HandPeer short_token;
    ASSERT_EQ(error_text(short_token.connect(*offered)), "<ok>");
    short_token.send(offered->token.substr(0, 63));
    // The 63 bytes never complete the token; the second failure ends the offer.
    EXPECT_EQ(short_token.read(), "");
  }
  EXPECT_TRUE(eventually([&] { return !has_transfer("o"); }));
}

TEST_F(DirectLink, ASecondReceiverIsRefusedOnceOneIsAuthenticated) {
  const std::string content = varied_bytes(200'000, 7);
  const std::string id = source(content);
  auto offered = offer("o", id, content.size(), patient());
  ASSERT_TRUE(offered);
  HandPeer first;
  ASSERT_EQ(error_text(first.connect(*offered)), "<ok>");
  first.send(offered->token);
  // A first byte of the file: the listener was closed before it was sent.
  EXPECT_EQ(first.read(1), content.substr(0, 1));
  HandPeer second;
  EXPECT_NE(error_text(second.connect(*offered)), "<ok>");
  EXPECT_EQ(content.substr(1), first.read());
}

// The offer fixes the size and the file changes only afterwards, past the command's checks. A
// grown file is cut at the offered 1,000,000 bytes. A shrunk one runs out at 400,000, and the
// sender ends without the close notification, which the receiver reports as truncation.
TEST_F(DirectLink, ASourceChangedAfterTheOfferSendsAtMostItsSize) {
  const std::string content = varied_bytes(1'000'000, 8);
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;
    std::string error;  // "<none>" for success
  };
  const std::vector<Case> cases = {
      {"shrunk", [](const fs::path& p) { fs::resize_file(p, 400'000); }, "stream truncated"},
      {"grown", [&](const fs::path& p) { std::ofstream(p, std::ios::app) << "more bytes"; }, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = source(content, c.what + ".bin");
    const std::string download_id = "dl-" + c.what;
    download(download_id, content);
    auto offered = offer("o-" + c.what, id, content.size(), patient());
    ASSERT_TRUE(offered);
    c.change(source_path(c.what + ".bin"));
    auto result = receive(download_id, *offered, content.size(), nullptr, patient());
    // A transfer that broke off on the way is still a successful call; the error text and the
    // bytes stored are inside the result.
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->error.value_or("<none>"), c.error);
    EXPECT_EQ(result->bytes, download_written(download_id));
    EXPECT_EQ(download_bytes(download_id), content.substr(0, result->bytes));
    // For the shrunk file 400,000 is only an upper bound, so the test does not demand that
    // everything sent before the break was stored.
    EXPECT_LE(result->bytes, c.error == "<none>" ? content.size() : 400'000u);
    EXPECT_EQ(result->bytes == content.size(), c.error == "<none>");
  }
}

TEST_F(DirectLink, AReceiverThatStopsReadingEndsTheOfferAtTheWriteLimit) {
  // About 50 million bytes, meant to be far more than the socket buffers take in. The peer does
  // not read until the offer has ended, so the server's write stalls and the 300ms limit strikes.
  const std::string content = varied_bytes(48 << 20, 9);
  const std::string id = source(content);
  DirectFileLimits limits = patient();
  limits.io = 300ms;
  auto offered = offer("o", id, content.size(), limits);
  ASSERT_TRUE(offered);
  HandPeer stalled;
  ASSERT_EQ(error_text(stalled.connect(*offered)), "<ok>");
  stalled.send(offered->token);
  ASSERT_TRUE(eventually([&] { return !has_transfer("o"); }));
  // What was sent before the write limit, then an end without the close notification.
  const std::string got = stalled.read();
  EXPECT_LT(got.size(), content.size());
  EXPECT_EQ(got, content.substr(0, got.size()));
  // A truncated stream, not a clean end, is what tells a receiver that the file is incomplete.
  EXPECT_EQ(stalled.ended(), boost::asio::ssl::error::stream_truncated);
}

TEST_F(DirectLink, ACancelledReceiveFailsAndItsDownloadKeepsTheBytesStored) {
  const std::string content = varied_bytes(16 << 20, 10);
  const std::string id = source(content);
  download("dl", content);
  auto offered = offer("o", id, content.size(), patient());
  ASSERT_TRUE(offered);
  DirectFileLimits limits = patient();
  // With no interval to wait for, progress is reported early, so the cancel comes while most of
  // the 16 MiB is still to be received.
  limits.progress_interval = 0ns;
  ProgressLog progress;
  auto result = receive("dl", *offered, content.size(),
                        progress.sink([this](std::uint64_t) { cancel_direct_chat_file(*direct_, "dl"); }), limits);
  // A cancel makes the call itself fail, unlike a broken connection, whose text is carried inside
  // a successful result.
  EXPECT_EQ(error_text(result), "Operation canceled");
  const auto values = progress.values();
  ASSERT_FALSE(values.empty());
  EXPECT_GT(values.front(), 0u);
  EXPECT_LT(values.back(), content.size());
  const std::uint64_t kept = download_written("dl");
  // Progress counts stored bytes, so the last value reported equals what the download holds. The
  // last value is used, not the first, because the test does not assume that the cancel stops the
  // loop at once.
  EXPECT_EQ(kept, values.back());
  EXPECT_EQ(download_bytes("dl"), content.substr(0, kept));
  EXPECT_FALSE(has_transfer("dl"));
}

TEST_F(DirectLink, ACancelledOfferClosesItsListener) {
  const std::string id = source("abc");
  auto offered = offer("o", id, 3, patient());
  ASSERT_TRUE(offered);
  cancel_direct_chat_file(*direct_, "o");
  // The entry is gone as soon as the cancel returns, but the listener closes on the runtime's
  // threads, so the refusal below has to be waited for.
  EXPECT_FALSE(has_transfer("o"));
  EXPECT_TRUE(eventually([&] {
    HandPeer late;
    return !late.connect(*offered);
  }));
}

TEST_F(DirectLink, AReceiveAgainstNoListenerEndsWithTheSystemsText) {
  download("dl", "abc");
  const std::string id = source("abc");
  // A real offer supplies a certificate and a port that were valid a moment ago, so the receive
  // passes its checks and fails only at connecting.
  auto offered = offer("o", id, 3, patient());
  ASSERT_TRUE(offered);
  cancel_direct_chat_file(*direct_, "o");
  // Without this wait the receive could still reach the closing listener and end with some other
  // error.
  ASSERT_TRUE(eventually([&] {
    HandPeer late;
    return !late.connect(*offered);
  }));
  auto result = receive("dl", *offered, 3, nullptr, patient());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->bytes, 0u);
  // The connect failure is carried in the result with zero bytes; 111 is the number Linux gives a
  // refused connection.
  EXPECT_EQ(result->error.value_or(""), "Connection refused (os error 111)");
}

// ---- Gateway mapping --------------------------------------------------------------

class DirectLinkMapping : public DirectLinkTest {
 protected:
  // A different third octet from the base fixture's 41, which gives this suite the address
  // 10.213.42.1.
  std::uint8_t subnet() const override { return 42; }

  // Fills in the record as if discovery had found the fake gateway, so the tests depend on no
  // search. With a null gateway the record is left untouched, which stands for a network where
  // none was found.
  lan::UpnpState state_with(const lan::testing::FakeGateway* gateway) {
    lan::UpnpSettings settings;
    settings.http_timeout = 10s;
    lan::UpnpState state(std::move(settings));
    if (gateway != nullptr) {
      state.with_record([&](lan::UpnpRecord& record) {
        record.control_url = gateway->base() + "/ctl/IPConn";
        record.service_type = std::string(lan::kWanIpService);
        record.local_ip = boost::asio::ip::make_address_v4(address());
        record.available = true;
      });
    }
    return state;
  }

  static std::vector<std::string> soap_actions(lan::testing::FakeGateway& gateway) {
    std::vector<std::string> actions;
    for (const auto& request : gateway.requests()) {
      if (request.method != "POST") continue;
      for (const char* action : {"AddPortMapping", "DeletePortMapping"}) {
        // The opening tag is searched for, so a closing tag does not count. Names are collected in
        // the order of the requests, which lets the tests check that a mapping is added before it
        // is deleted.
        if (request.body.find(std::string("<u:") + action) != std::string::npos) actions.push_back(action);
      }
    }
    return actions;
  }
};

TEST_F(DirectLinkMapping, ThePortIsMappedBeforeAcceptingAndRemovedAfterServingOrACancel) {
  lan::testing::FakeGateway::Options options;
  options.ip = address();
  lan::testing::FakeGateway gateway(options);
  lan::UpnpState upnp = state_with(&gateway);
  const std::string content = varied_bytes(10'000, 11);
  const std::string id = source(content);

  auto served = offer("served", id, content.size(), patient(), &upnp);
  ASSERT_TRUE(served);
  HandPeer peer;
  // A completed handshake needs the serving task to have accepted, and that happens only after the
  // mapping was answered. The check that follows can therefore look at once, without waiting.
  ASSERT_EQ(error_text(peer.connect(*served)), "<ok>");
  // Accepting waits for the gateway's answer.
  EXPECT_EQ(soap_actions(gateway), (std::vector<std::string>{"AddPortMapping"}));
  peer.send(served->token);
  EXPECT_EQ(peer.read(), content);
  ASSERT_TRUE(eventually([&] { return !has_transfer("served"); }));
  // The entry disappears only after the mapping was removed, so the delete request is already
  // recorded here.
  EXPECT_EQ(soap_actions(gateway), (std::vector<std::string>{"AddPortMapping", "DeletePortMapping"}));
  EXPECT_TRUE(upnp.snapshot().mapped.empty());

  auto cancelled = offer("cancelled", id, content.size(), patient(), &upnp);
  ASSERT_TRUE(cancelled);
  // The mapping has to exist before the cancel, or there might be nothing to delete and the count
  // of four would not be reached.
  ASSERT_TRUE(eventually([&] { return upnp.snapshot().mapped.size() == 1; }));
  cancel_direct_chat_file(*direct_, "cancelled");
  // A cancel drops the table entry at once, so its absence says nothing about the mapping. The
  // fourth request, two for each offer, is the sign to wait for.
  ASSERT_TRUE(eventually([&] { return soap_actions(gateway).size() == 4; }));
  EXPECT_EQ(soap_actions(gateway), (std::vector<std::string>{"AddPortMapping", "DeletePortMapping",
                                                             "AddPortMapping", "DeletePortMapping"}));
  const auto requests = gateway.requests();
  // The delete must name the port of the cancelled offer, not that of the one served before it.
  EXPECT_NE(requests.back().body.find("<NewExternalPort>" + std::to_string(cancelled->port) + "</NewExternalPort>"),
            std::string::npos);
  EXPECT_TRUE(upnp.snapshot().mapped.empty());
}

TEST_F(DirectLinkMapping, WithoutAGatewayNothingIsRequestedAndTheFileStillTravels) {
  lan::testing::FakeGateway::Options options;
  options.ip = address();
  lan::testing::FakeGateway gateway(options);
  lan::UpnpState undiscovered = state_with(nullptr);
  const std::string content = varied_bytes(10'000, 12);
  const std::string id = source(content);
  // The two ways of having no gateway: a state in which none was found, and no state at all. The
  // fake gateway runs at the same address only to record any request that is sent by mistake.
  const std::vector<const lan::UpnpState*> gateways = {&undiscovered, nullptr};
  for (const lan::UpnpState* upnp : gateways) {
    auto offered = offer("o", id, content.size(), patient(), upnp);
    ASSERT_TRUE(offered);
    HandPeer peer;
    ASSERT_EQ(error_text(peer.connect(*offered)), "<ok>");
    peer.send(offered->token);
    EXPECT_EQ(peer.read(), content);
    ASSERT_TRUE(eventually([&] { return !has_transfer("o"); }));
  }
  EXPECT_TRUE(gateway.requests().empty());
}

}  // namespace
