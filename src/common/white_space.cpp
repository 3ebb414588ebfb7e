/*
 * Classifies code points by range and by table, and trims text by decoding one UTF-8 sequence at a
 * time from each end. The trim returns a view into the caller's bytes, so they must outlive it.
 */
#include "common/white_space.h"

#include "common/utf8.h"

namespace pexolan {

bool is_unicode_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Utf8Sequence seq = decode_utf8_sequence(text, start);
    if (!seq.valid || !is_unicode_white_space(seq.code_point)) break;
    start += seq.length;
  }
  // From the end: step back over continuation bytes to the start of the last sequence.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t at = end - 1;
    while (at > start && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80 && end - at < 4) --at;
    const Utf8Sequence seq = decode_utf8_sequence(text, at);
    // The sequence has to finish exactly at `end`. For bytes 61 20 80, `at` steps back to the 20,
    // whose length 1 stops short of `end`, so nothing is cut.
    if (!seq.valid || at + seq.length != end || !is_unicode_white_space(seq.code_point)) break;
    end = at;
  }
  return text.substr(start, end - start);
}

}  // namespace pexolan
