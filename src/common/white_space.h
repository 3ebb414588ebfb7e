// Unicode White_Space: the property test and trimming at both ends of a text.
#pragma once

#include <string_view>

namespace pexolan {

// Whether a scalar value has the Unicode White_Space property (tab to carriage
// return, space, U+0085, no-break space, the Ogham space mark, the spaces U+2000 to
// U+200A, the line and paragraph separators, the narrow no-break space, the medium
// mathematical space and the ideographic space).
bool is_unicode_white_space(char32_t c);

// The text without White_Space at its start and end. Bytes that are not valid UTF-8
// are not white space and end the trim where they stand.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace pexolan
