// A system error in the HRESULT form that service and shell messages append.
#pragma once

#include "platform/win/machine/win_error.h"

#include <string>

namespace pexolan::win {

// The system's message and the error as an HRESULT in parentheses: "Access is
// denied. (0x80070005)" (facility 7 and the code's low 16 bits, upper-case); a code
// without a message reads only "0x8007XXXX".
std::string hresult_text(const WinError& error);

}  // namespace pexolan::win
