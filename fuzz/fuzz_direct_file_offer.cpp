// A direct file offer as the page hands it over: any JSON text reads as a record or
// fails with a text; a record's checks either pass with the certificate's bytes or
// fail with one of their texts, and an accepted address is one the link may use.
#include "common/encoding.h"
#include "common/json_record.h"
#include "files/chat_file_direct.h"
#include "fuzz_check.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The bytes as an address text on their own.
  auto address = files::parse_direct_peer_address(text);
  if (address) {
    fuzzing::check(text.size() <= files::kMaxDirectPeerAddressBytes);
    fuzzing::check(!address->is_loopback() && !address->is_unspecified() && !address->is_multicast());
    auto again = files::parse_direct_peer_address(address->to_string());
    fuzzing::check(again && *again == *address);
  } else {
    static const std::set<std::string> address_texts = {"Invalid direct peer address", "Unusable direct peer address"};
    fuzzing::check(address_texts.contains(address.error().text()));
  }

  auto node = parse_json_document(text);
  if (!node) return 0;
  auto offer = files::read_direct_file_offer(*node);
  if (!offer) {
    fuzzing::check(!offer.error().text().empty());
    return 0;
  }
  auto certificate = files::parse_direct_file_offer(*offer);
  if (!certificate) {
    static const std::set<std::string> offer_texts = {"Invalid direct peer address", "Unusable direct peer address",
                                                      "Invalid direct file offer", "Invalid direct file certificate"};
    fuzzing::check(offer_texts.contains(certificate.error().text()));
    return 0;
  }
  fuzzing::check(offer->port != 0 && offer->token.size() == files::kDirectTokenBytes);
  fuzzing::check(base64_encode(std::span<const std::uint8_t>(*certificate)) == offer->certificate);
  // The record written again reads back the same.
  auto written = parse_json_document(files::write_direct_file_offer(*offer).dump());
  fuzzing::check(written.has_value());
  auto reread = files::read_direct_file_offer(*written);
  fuzzing::check(reread && *reread == *offer);
  return 0;
}
