// Base64 and hex decoding of arbitrary bytes: never crash, and whatever decodes must
// encode back to the same text (strict decoding accepts one text per byte string).
#include "fuzz_check.h"
#include "common/encoding.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using pexolan::fuzzing::check;

void round_trip(std::string_view text, pexolan::Base64Alphabet alphabet,
                pexolan::Base64Padding padding) {
  const auto decoded = pexolan::base64_decode(text, alphabet, padding);
  if (!decoded) return;
  check(pexolan::base64_encode(*decoded, alphabet, padding) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using pexolan::Base64Alphabet;
  using pexolan::Base64Padding;
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    for (auto padding : {Base64Padding::Canonical, Base64Padding::None}) {
      round_trip(text, alphabet, padding);
      // And the other way: any bytes encode to text that decodes back to them.
      const auto back = pexolan::base64_decode(pexolan::base64_encode(text, alphabet, padding),
                                               alphabet, padding);
      check(back && std::string_view(reinterpret_cast<const char*>(back->data()), back->size()) ==
                        text);
    }
  }
  if (const auto bytes = pexolan::hex_decode(text)) {
    check(pexolan::is_hex_text(text, size));
    check(pexolan::hex_decode(pexolan::hex_lower(*bytes)).value() == *bytes);
  }
  return 0;
}
