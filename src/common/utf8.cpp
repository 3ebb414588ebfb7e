/*
 * Decodes UTF-8 one sequence at a time and builds the validity check and the lossy conversions on
 * that decoder. Their loops advance by the decoder's length, which is at least 1 even for invalid
 * input, so they end. append_utf8 goes the other way, from a code point to bytes.
 */
#include "common/utf8.h"
#include "common/utf8_append.h"

#include <cstdint>
#include <cstring>

namespace pexolan {

Utf8Sequence decode_utf8_sequence(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(at);
  Utf8Sequence seq;
  if (b0 < 0x80) return {true, b0, 1, false};
  std::size_t len;
  // These limits apply to the second byte only. The lead bytes below narrow them: E0 and F0 to
  // refuse overlong forms, ED to refuse surrogates (ED A0 80 would be U+D800), F4 to stay at or
  // below U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return seq;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (at + k >= s.size()) {
      seq.truncated = true;
      return seq;
    }
    const std::uint8_t b = byte(at + k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return seq;
    cp = (cp << 6) | (b & 0x3F);
    // Counts the bytes accepted so far. In E2 82 41 the third byte fails with length 2, so the
    // caller resumes at 41 and still reads it as "A".
    seq.length = k + 1;
  }
  return {true, cp, len, false};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, the bulk of protocol text, eight bytes at a time.
    while (bytes.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A set high bit marks a non-ASCII byte somewhere in the word; the decoder then takes over
      // for one sequence.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += sizeof word;
    }
    // The decoder reads the byte at its index, so it must not be called at the end.
    if (i == bytes.size()) break;
    const Utf8Sequence seq = decode_utf8_sequence(bytes, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence seq = decode_utf8_sequence(bytes, i);
    if (seq.valid) {
      out.append(bytes.substr(i, seq.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += seq.length;
  }
  return out;
}

std::u16string utf16_lossy(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence seq = decode_utf8_sequence(bytes, i);
    const char32_t cp = seq.valid ? seq.code_point : U'\uFFFD';
    // Splits into a surrogate pair: U+1F600 gives v = 0xF600, hence D83D and DE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += seq.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three-byte form: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace pexolan
