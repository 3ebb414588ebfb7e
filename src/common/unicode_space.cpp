#include "common/unicode_space.h"

#include "common/utf8.h"

namespace pexolan {

bool is_unicode_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string trim_unicode_space(std::string_view text) {
  // Leading: walk forward sequence by sequence.
  std::size_t begin = 0;
  while (begin < text.size()) {
    Utf8Sequence seq = decode_utf8_sequence(text, begin);
    if (!seq.valid || !is_unicode_space(seq.code_point)) break;
    begin += seq.length;
  }
  // Trailing: find the start of each sequence from the end (continuation bytes are
  // 10xxxxxx), then check that a whole valid sequence starts there and reaches the end.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    Utf8Sequence seq = decode_utf8_sequence(text, start);
    if (!seq.valid || start + seq.length != end || !is_unicode_space(seq.code_point)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace pexolan
