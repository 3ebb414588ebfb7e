// UTF-8 checks and the lossy conversion used wherever bytes are shown as text.
#pragma once

#include <string>
#include <string_view>

namespace pexolan {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pexolan
