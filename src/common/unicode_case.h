// Case mapping by the Unicode rules.
#pragma once

#include <string>
#include <string_view>

namespace pexolan {

// Upper case by the Unicode rules (full mapping: "ß" becomes "SS").
std::string unicode_upper(std::string_view text);
// Lower case by the Unicode rules (full mapping: "İ" becomes "i̇"). Bytes that are
// not valid UTF-8 come back as U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace pexolan
