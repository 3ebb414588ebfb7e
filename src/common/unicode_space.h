// Trimming of Unicode white space (the White_Space property), not only ASCII blanks.
#pragma once

#include <string>
#include <string_view>

namespace pexolan {

// True for the code points with the Unicode White_Space property (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool is_unicode_space(char32_t code_point);

// The text without the white-space code points at either end. Meant for valid
// UTF-8; an invalid sequence is never removed, so the trim stops at it.
std::string trim_unicode_space(std::string_view text);

}  // namespace pexolan
