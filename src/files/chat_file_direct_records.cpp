// The direct file link's records and the checks of what the page hands over: peer
// addresses and offers.
#include "common/encoding.h"
#include "files/chat_file_direct.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>

namespace pexolan::files {

namespace asio = boost::asio;

namespace {

// Converts the link's records to and from JSON and vets the address and offer before they are used
// for a connection. Reading checks only the record's form; the values are judged separately by
// parse_direct_file_offer, which relies on the address parser for its first test. The functions
// share no state and report bad input through Result.
constexpr std::string_view kOfferRecord = "DirectFileOffer";

bool usable_v4(const asio::ip::address_v4::bytes_type& b) { return b[0] >= 1 && b[0] <= 223 && b[0] != 127; }

bool usable_v6(const asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  if (address.is_unspecified() || address.is_loopback()) return false;
  if (b[0] == 0xff) return false;                        // multicast
  // The mask keeps the top two bits, matching fe80 to febf: 0xbf & 0xc0 is 0x80, while 0xc0 stays
  // 0xc0 and passes.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  return !address.is_v4_mapped();
}

// Either letter case is accepted here, but the serving side compares the bytes exactly.
bool is_token_text(std::string_view token) {
  if (token.size() != kDirectTokenBytes) return false;
  for (const char c : token) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

OrderedJson write_direct_file_offer(const DirectFileOffer& offer) {
  OrderedJson out = OrderedJson::object();
  out["address"] = offer.address;
  out["port"] = offer.port;
  out["certificate"] = offer.certificate;
  out["token"] = offer.token;
  return out;
}

OrderedJson write_direct_file_result(const DirectFileResult& result) {
  OrderedJson out = OrderedJson::object();
  out["bytes"] = result.bytes;
  out["error"] = result.error ? OrderedJson(*result.error) : OrderedJson(nullptr);
  return out;
}

Result<DirectFileOffer> read_direct_file_offer(const JsonNode& node) {
  DirectFileOffer offer;
  RecordReader reader(node, kOfferRecord);
  reader.required("address", offer.address)
      .required("port", offer.port)
      .required("certificate", offer.certificate)
      .required("token", offer.token);
  if (auto finished = reader.finish(); !finished) return finished.error();
  return offer;
}

Result<void> decode_json(const JsonNode& node, DirectFileOffer& out, JsonErrorPosition) {
  auto offer = read_direct_file_offer(node);
  if (!offer) return offer.error();
  // `out` is assigned only after a complete read, so a failure leaves it untouched.
  out = std::move(*offer);
  return ok();
}

Result<asio::ip::address> parse_direct_peer_address(std::string_view text) {
  // inet_pton stops at the first null byte, so text after one would go unnoticed without this
  // test.
  if (text.size() > kMaxDirectPeerAddressBytes || text.find('\0') != std::string_view::npos) {
    return fail("Invalid direct peer address");
  }
  const std::string terminated(text);
  asio::ip::address_v4::bytes_type v4{};
  if (::inet_pton(AF_INET, terminated.c_str(), v4.data()) == 1) {
    // A valid but unusable IPv4 address ends here and is not tried as IPv6.
    if (!usable_v4(v4)) return fail("Unusable direct peer address");
    return asio::ip::address(asio::ip::address_v4(v4));
  }
  asio::ip::address_v6::bytes_type v6{};
  if (::inet_pton(AF_INET6, terminated.c_str(), v6.data()) == 1) {
    const asio::ip::address_v6 address(v6);
    if (!usable_v6(address)) return fail("Unusable direct peer address");
    return asio::ip::address(address);
  }
  return fail("Invalid direct peer address");
}

Result<std::vector<std::uint8_t>> parse_direct_file_offer(const DirectFileOffer& offer) {
  if (auto address = parse_direct_peer_address(offer.address); !address) return address.error();
  // The length is limited before decoding: 8192 Base64 characters give at most 6144 bytes.
  if (offer.port == 0 || !is_token_text(offer.token) || offer.certificate.size() > kMaxDirectCertificateTextBytes) {
    return fail("Invalid direct file offer");
  }
  auto der = base64_decode(offer.certificate);
  if (!der) return fail("Invalid direct file certificate");
  return std::move(*der);
}

}  // namespace pexolan::files
