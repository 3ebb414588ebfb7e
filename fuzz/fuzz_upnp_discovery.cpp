// UPnP gateway discovery on arbitrary bytes: the SSDP response's location, the device
// description's service type and control URL, and the URL parser resolving the control
// path against the location. Never crash or hang; a URL that parses serializes to a
// text that parses back to the same serialization.
#include "fuzz_check.h"
#include "lan/upnp.h"
#include "common/web_url.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using pexolan::fuzzing::check;

void check_stable(const pexolan::WebUrl& url) {
  const std::string text = url.serialize();
  const auto again = pexolan::parse_web_url(text);
  check(again.has_value());
  check(again->serialize() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan::lan;
  using pexolan::parse_web_url;
  using pexolan::WebUrl;
  // A private copy of exactly `size` bytes, so any over-read hits the sanitizer.
  const std::vector<char> bytes(data, data + size);
  const std::string_view text(bytes.data(), bytes.size());

  // The whole input as a reference against a gateway's description location.
  static const WebUrl base = *parse_web_url("http://192.168.1.1:5000/rootDesc.xml");
  if (const auto url = parse_web_url(text, &base)) check_stable(*url);

  // The whole input as an SSDP response; what follows its head stands for the
  // description the location would serve.
  const auto location_text = ssdp_location(std::span<const char>(bytes));
  const std::size_t head_end = text.find("\r\n\r\n");
  const std::string_view description = head_end == std::string_view::npos ? text : text.substr(head_end + 4);
  const auto service_type = choose_service_type(description);
  if (!service_type) return 0;
  const auto control_path = extract_control_url(description, *service_type);
  if (!location_text || !control_path) return 0;
  const auto location = parse_web_url(*location_text);
  if (!location) return 0;
  check_stable(*location);
  if (const auto control = parse_web_url(*control_path, &*location)) check_stable(*control);
  return 0;
}
