// Text placed inside the PowerShell scripts this program writes and runs.
#pragma once

#include <string>
#include <string_view>

namespace pexolan::system {

// Makes `text` safe between single quotes in a PowerShell script: every character
// that PowerShell takes as a single quote is doubled. Those are the apostrophe '
// and U+2018 to U+201B (‘ ’ ‚ ‛), each of which ends a single-quoted string on its
// own; a doubled one stands for itself. Anything else is kept as it is (the scripts
// are UTF-8, so any other text needs nothing).
std::string escape_single_quotes(std::string_view text);

}  // namespace pexolan::system
