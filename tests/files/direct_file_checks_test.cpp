// The direct file link's checks that need no connection: peer addresses, the
// offer record in the order its checks run, and the transfer table's pruning.
#include "common/encoding.h"
#include "common/json_record.h"
#include "files/chat_file_direct.h"
#include "files/chat_file_direct_link.h"
#include "files_fixture.h"

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

using namespace pexolan;
using namespace pexolan::files;
using pexolan::testing::error_text;

namespace {

TEST(DirectPeerAddress, AcceptsUsableAddressesAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string answer;  // "<ok>" or the error
  };
  // The explicit length 13 keeps the NUL and the four characters after it in the string; without
  // it the constructor would stop at the NUL and the row would test a plain 10.0.0.1. The last row
  // is a full 39-character address plus 25 spaces, 64 characters in all, and the row of ones
  // before it has 65.
  const std::vector<Case> cases = {
      {"127.0.0.1", "Unusable direct peer address"},
      {"127.255.0.9", "Unusable direct peer address"},
      {"0.0.0.0", "Unusable direct peer address"},
      {"0.1.2.3", "Unusable direct peer address"},
      {"224.0.0.1", "Unusable direct peer address"},
      {"240.0.0.1", "Unusable direct peer address"},
      {"255.255.255.255", "Unusable direct peer address"},
      {"::", "Unusable direct peer address"},
      {"::1", "Unusable direct peer address"},
      {"fe80::1", "Unusable direct peer address"},
      {"febf::1", "Unusable direct peer address"},
      {"ff02::1", "Unusable direct peer address"},
      {"::ffff:192.168.0.1", "Unusable direct peer address"},
      {"192.168.0.10", "<ok>"},
      {"169.254.1.1", "<ok>"},
      {"223.255.255.255", "<ok>"},
      {"1.0.0.0", "<ok>"},
      {"fd00::1", "<ok>"},
      {"fec0::1", "<ok>"},
      {"::2", "<ok>"},
      {"2001:db8::1", "<ok>"},
      {"192.168.000.010", "Invalid direct peer address"},
      {"192.168.0.010", "Invalid direct peer address"},
      {"192.168.0", "Invalid direct peer address"},
      {"192.168.0.256", "Invalid direct peer address"},
      {" 192.168.0.1", "Invalid direct peer address"},
      {"[::1]", "Invalid direct peer address"},
      {"[2001:db8::1]", "Invalid direct peer address"},
      {"fe80::1%eth0", "Invalid direct peer address"},
      {"10.0.0.1:5000", "Invalid direct peer address"},
      {"direct-file.local", "Invalid direct peer address"},
      {"", "Invalid direct peer address"},
      {std::string("10.0.0.1\0junk", 13), "Invalid direct peer address"},
      {std::string(65, '1'), "Invalid direct peer address"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001" + std::string(25, ' '), "Invalid direct peer address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(parse_direct_peer_address(c.text)), c.answer) << "'" << c.text << "'";
  }
}

// Addresses must be compared in parsed form, because one address has several spellings. The
// receive command relies on this when it matches its own address against the one in the offer.
TEST(DirectPeerAddress, TextFormsOfOneAddressParseToTheSameBytes) {
  auto short_form = parse_direct_peer_address("2001:db8::1");
  auto long_form = parse_direct_peer_address("2001:0db8:0:0:0:0:0:1");
  ASSERT_TRUE(short_form && long_form);
  EXPECT_EQ(*short_form, *long_form);
  EXPECT_NE(*parse_direct_peer_address("10.0.0.2"), *parse_direct_peer_address("10.0.0.3"));
}

// An offer that passes every check, so that a case which changes one or two fields knows what
// caused its answer. The certificate is only base64 of plain text: parse_direct_file_offer decodes
// it but does not demand an X.509 certificate.
DirectFileOffer good_offer() {
  DirectFileOffer offer;
  offer.address = "192.168.0.10";
  offer.port = 40000;
  offer.certificate = base64_encode(std::string("certificate bytes"));
  offer.token = std::string(64, 'a');
  return offer;
}

// The order shown is address first, then port, token and certificate length under one shared
// error, then the base64 decoding. Cases with two faults prove it: a loopback address with port 0
// gets the address error, and port 0 with the certificate "!" gets the offer error, not the
// certificate one.
TEST(DirectFileOfferChecks, RunInOrderAndTheFirstFailureWins) {
  struct Case {
    std::string what;
    std::function<void(DirectFileOffer&)> change;
    std::string answer;
  };
  // The base64 must be canonical. "YWI" lacks its "=", and in "YWJ=" the J stands for 9, binary
  // 001001, whose last two bits belong to no output byte and must be zero. The 8192-character row
  // shows that the limit is inclusive; one more character is refused before any decoding.
  const std::vector<Case> cases = {
      {"unusable address and port 0", [](auto& o) { o.address = "127.0.0.1"; o.port = 0; }, "Unusable direct peer address"},
      {"bad address and bad token", [](auto& o) { o.address = "[::1]"; o.token = "x"; }, "Invalid direct peer address"},
      {"port 0", [](auto& o) { o.port = 0; }, "Invalid direct file offer"},
      {"token with one g", [](auto& o) { o.token[17] = 'g'; }, "Invalid direct file offer"},
      {"token of 63", [](auto& o) { o.token.pop_back(); }, "Invalid direct file offer"},
      {"token of 65", [](auto& o) { o.token += "a"; }, "Invalid direct file offer"},
      {"uppercase token", [](auto& o) { o.token = std::string(32, 'A') + std::string(32, 'f'); }, "<ok>"},
      {"port 0 before bad certificate", [](auto& o) { o.port = 0; o.certificate = "!"; }, "Invalid direct file offer"},
      {"certificate of 8193", [](auto& o) { o.certificate = std::string(8192, 'A') + "="; }, "Invalid direct file offer"},
      {"certificate of 8192", [](auto& o) { o.certificate = std::string(8192, 'A'); }, "<ok>"},
      {"padding left off", [](auto& o) { o.certificate = "YWI"; }, "Invalid direct file certificate"},
      {"white space", [](auto& o) { o.certificate = "YWJj\nZGVm"; }, "Invalid direct file certificate"},
      {"url alphabet", [](auto& o) { o.certificate = "-_-_"; }, "Invalid direct file certificate"},
      {"unused bits set", [](auto& o) { o.certificate = "YWJ="; }, "Invalid direct file certificate"},
      {"empty certificate", [](auto& o) { o.certificate = ""; }, "<ok>"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh offer, so no change leaks into the next one.
    DirectFileOffer offer = good_offer();
    c.change(offer);
    EXPECT_EQ(error_text(parse_direct_file_offer(offer)), c.answer) << c.what;
  }
  auto decoded = parse_direct_file_offer(good_offer());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "certificate bytes");
  // Four base64 characters give three bytes, so the longest certificate accepted decodes to 8192 /
  // 4 * 3 = 6144 bytes.
  auto full = parse_direct_file_offer([] {
    auto o = good_offer();
    o.certificate = std::string(8192, 'A');
    return o;
  }());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 6144u);
}

TEST(DirectFileOfferRecord, ReadsTheFourKeysAndWritesThemInOrder) {
  const DirectFileOffer offer = good_offer();
  const OrderedJson written = write_direct_file_offer(offer);
  // Comparing the dumped text, not the parsed values, pins the key order too. The certificate and
  // token can be pasted in unescaped because base64 and hex hold no character that JSON output
  // escapes.
  EXPECT_EQ(written.dump(), R"({"address":"192.168.0.10","port":40000,"certificate":")" + offer.certificate +
                                R"(","token":")" + offer.token + R"("})");
  auto node = parse_json_document(written.dump());
  ASSERT_TRUE(node);
  auto read = read_direct_file_offer(*node);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, offer);

  struct Case {
    std::string json;
    std::string answer;
  };
  // These answers come from the reader, which deals with missing keys and wrong types. 70000 is a
  // valid JSON integer but exceeds 65535, the largest u16, so it must be refused, not cut down to
  // 16 bits.
  const std::vector<Case> cases = {
      {R"({"address":"a","port":1,"certificate":"c"})", "missing field `token`"},
      {R"({"address":"a","port":70000,"certificate":"c","token":"t"})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"address":1,"port":1,"certificate":"c","token":"t"})", "invalid type: integer `1`, expected a string"},
      {R"([1])", "invalid type: sequence, expected struct DirectFileOffer"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_document(c.json);
    ASSERT_TRUE(parsed) << c.json;
    EXPECT_EQ(error_text(read_direct_file_offer(*parsed)), c.answer) << c.json;
  }
  // A result without an error still carries the key, as null, so the other end finds both keys in
  // each case.
  EXPECT_EQ(write_direct_file_result({5, std::nullopt}).dump(), R"({"bytes":5,"error":null})");
  EXPECT_EQ(write_direct_file_result({0, "Direct file receive timed out"}).dump(),
            R"({"bytes":0,"error":"Direct file receive timed out"})");
}

TEST(DirectTlsIdentity, IsASelfSignedP256CertificateForTheServerNameCoveringAnyTime) {
  auto identity = create_direct_tls_identity();
  ASSERT_TRUE(identity) << identity.error().text();
  // d2i_X509 moves the pointer it is given past what it read, so it gets this separate variable
  // and not the vector's own data pointer.
  const unsigned char* in = identity->certificate_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      d2i_X509(nullptr, &in, static_cast<long>(identity->certificate_der.size())), &X509_free);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);
  EXPECT_EQ(X509_check_host(certificate.get(), "direct-file.local", 0, 0, nullptr), 1);
  // X509_check_host answers 1 only for a match; 0 and the negative error codes both mean that the
  // name was not accepted, hence the comparison with 1.
  EXPECT_NE(X509_check_host(certificate.get(), "other.local", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  ASSERT_NE(key, nullptr);
  char curve[32] = {};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, nullptr), 1);
  EXPECT_STREQ(curve, "prime256v1");
  // The signature verifies under the certificate's own key, which is what makes it self-signed and
  // lets a receiver use it as its only trust anchor.
  EXPECT_EQ(X509_verify(certificate.get(), key), 1);
  // From 1970 to 9999: a receiver with a lagging clock still accepts it.
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate.get()), 0), 0);
  // The year 9999 needs the four-digit time form, since the two-digit form in X.509 ends at 2049.
  ASN1_TIME* end = ASN1_TIME_new();
  ASSERT_EQ(ASN1_TIME_set_string_X509(end, "99991231235959Z"), 1);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(certificate.get()), end), 0);
  ASN1_TIME_free(end);
  // Two offers never share a key or a serial number.
  auto other = create_direct_tls_identity();
  ASSERT_TRUE(other);
  EXPECT_NE(other->certificate_der, identity->certificate_der);
}

TEST(DirectClientTrust, RefusesBytesThatAreNoCertificate) {
  EXPECT_NE(error_text(direct_client_trust({})), "<ok>");
  const std::vector<std::uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_NE(error_text(direct_client_trust(junk)), "<ok>");
  auto identity = create_direct_tls_identity();
  ASSERT_TRUE(identity);
  // A parser that stops where the certificate ends would accept this input. The extra byte must be
  // refused, so the whole buffer has to be the certificate and nothing more.
  auto with_tail = identity->certificate_der;
  with_tail.push_back(0);
  EXPECT_NE(error_text(direct_client_trust(with_tail)), "<ok>");
  EXPECT_EQ(error_text(direct_client_trust(identity->certificate_der)), "<ok>");
}

TEST(DirectTransfers, PruningDropsOnlyTheEntriesWhoseTaskEnded) {
  // The context is not run here; it only supplies the executor that a DirectTransfer is built
  // with.
  boost::asio::io_context io;
  DirectFileState state;
  {
    // The lock is held while the table is filled and pruned. prune_closed_transfers receives the
    // locked table, so its caller must already hold the lock.
    auto transfers = state.transfers()->lock();
    ASSERT_TRUE(transfers);
    for (int i = 0; i < 8; ++i) {
      auto handle = std::make_shared<DirectTransfer>(io.get_executor());
      // Entries 0, 3 and 6 are marked finished, which leaves five of the eight.
      if (i % 3 == 0) handle->mark_finished();
      (**transfers)["t" + std::to_string(i)] = handle;
    }
    prune_closed_transfers(*transfers);
    std::vector<std::string> left;
    for (const auto& entry : **transfers) left.push_back(entry.first);
    // Sorting keeps the comparison independent of the table's iteration order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"t1", "t2", "t4", "t5", "t7"}));
  }
}

}  // namespace
