// What the firewall query prints, as any bytes: the status reader, and the encoded
// command made of the same bytes taken as a script.
#include "common/encoding.h"
#include "common/utf8.h"
#include "common/utf8_append.h"
#include "fuzz_check.h"
#include "system/firewall.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// UTF-16 little-endian bytes back to UTF-8; a lone surrogate makes it fail.
bool utf16le_to_utf8(const std::vector<std::uint8_t>& bytes, std::string& out) {
  if (bytes.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = bytes[i] | (char32_t{bytes[i + 1]} << 8);
    if (unit >= 0xDC00 && unit < 0xE000) return false;
    if (unit >= 0xD800 && unit < 0xDC00) {
      if (i + 3 >= bytes.size()) return false;
      const char32_t low = bytes[i + 2] | (char32_t{bytes[i + 3]} << 8);
      if (low < 0xDC00 || low >= 0xE000) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    pexolan::append_utf8(out, unit);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan;
  using pexolan::fuzzing::check;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto read = system::read_firewall_query_output(bytes);
  check(read == system::read_firewall_query_output(bytes));
  if (read) {
    for (const std::string& name : read->names) check(is_valid_utf8(name));
    // White space after the value changes nothing; anything else after it is refused.
    check(system::read_firewall_query_output(std::string(bytes) + " \r\n\t") == read);
    check(!system::read_firewall_query_output(std::string(bytes) + " x"));
  }

  // The encoded command is the text's UTF-16 in base64, read back by a decoder of its own.
  const std::string encoded = system::encode_powershell_command(bytes);
  auto units = base64_decode(encoded);
  check(units.has_value());
  std::string text;
  check(utf16le_to_utf8(*units, text));
  check(text == utf8_lossy(bytes));
  return 0;
}
