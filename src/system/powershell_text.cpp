/*
 * Doubles each character that PowerShell reads as a single quote and copies all other bytes
 * unchanged.
 */
#include "system/powershell_text.h"

namespace pexolan::system {

std::string escape_single_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      const std::string_view quote = text.substr(i, 3);
      out += quote;
      out += quote;
      // Together with the loop's ++i this steps over all three bytes, so the quote's tail is not
      // copied again.
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace pexolan::system
