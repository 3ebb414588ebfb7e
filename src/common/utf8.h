// The one UTF-8 decoder: sequence by sequence, the validity check and the lossy
// conversions used wherever bytes are shown as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pexolan {

// One sequence read at an index of a text.
struct Utf8Sequence {
  bool valid = false;
  char32_t code_point = 0;  // the scalar value, when valid
  // Valid: the sequence's length. Invalid: the length of its maximal invalid subpart
  // (at least 1), the bytes a lossy conversion replaces with one U+FFFD.
  std::size_t length = 1;
  // Invalid only because the text ends inside a sequence that was valid so far.
  bool truncated = false;
};

// The sequence starting at `at` (< bytes.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid.
Utf8Sequence decode_utf8_sequence(std::string_view bytes, std::size_t at);

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
// The UTF-16 units of the text, invalid sequences replaced as utf8_lossy does.
std::u16string utf16_lossy(std::string_view bytes);

}  // namespace pexolan
