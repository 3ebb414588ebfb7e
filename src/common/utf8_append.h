// Writing one Unicode scalar value as UTF-8.
#pragma once

#include <string>

namespace pexolan {

// Appends the 1 to 4 bytes of `code_point` (a scalar value: no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace pexolan
