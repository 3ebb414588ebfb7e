/*
 * Turns a system error code into readable text. One lookup table feeds two formats, the "(os error
 * N)" form and the HRESULT form, so both word an error alike and differ only in how they show a
 * code the table lacks. The throwing function reuses the first format.
 */
#include "platform/win/machine/win_error.h"

#include "platform/win/machine/hresult_text.h"

#include <fmt/format.h>

#include <stdexcept>

namespace pexolan::win {

namespace {

// Returns a string literal, so the pointer stays valid for good, or null for an unlisted code;
// each caller must test for null and pick its own fallback.
const char* message_of(std::uint32_t code) {
  switch (code) {
    case kErrorAccessDenied: return "Access is denied.";
    case 2: return "The system cannot find the file specified.";
    case 1223: return "The operation was canceled by the user.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.";
    case kErrorGenFailure: return "A device attached to the system is not functioning.";
    case kErrorNotSupported: return "The request is not supported.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorInsufficientBuffer: return "The data area passed to a system call is too small.";
    case kErrorBusy: return "The requested resource is in use.";
    case kErrorNoUnicodeTranslation: return "No mapping for the Unicode character exists in the target multi-byte code page.";
    case kErrorInvalidWindowHandle: return "Invalid window handle.";
    case kErrorInvalidHookHandle: return "Invalid hook handle.";
    case kErrorCannotFindWndClass: return "Cannot find window class.";
    case kErrorClassAlreadyExists: return "Class already exists.";
    case kErrorInvalidThreadId: return "Invalid thread identifier.";
    case kErrorInvalidMonitorHandle: return "Invalid monitor handle.";
    case 1053: return "The service did not respond to the start or control request in a timely fashion.";
    case 1056: return "An instance of the service is already running.";
    case 1060: return "The specified service does not exist as an installed service.";
    case 1062: return "The service has not been started.";
    case 1063: return "The service process could not connect to the service controller.";
    case 1073: return "The specified service already exists.";
    case kErrorNotEnoughQuota: return "Not enough quota is available to process this command.";
    default: return nullptr;
  }
}

}  // namespace

std::string WinError::text() const {
  const char* message = message_of(code_);
  // A default-constructed error has code 0, which is not in the table, and reads "Unknown error
  // (os error 0)".
  return fmt::format("{} (os error {})", message ? message : "Unknown error", code_);
}

std::string hresult_text(const WinError& error) {
  // The mask keeps the low 16 bits, so the number always has eight hex digits: 1400 is 0x578 and
  // gives 0x80070578.
  const std::string hex = fmt::format("0x8007{:04X}", error.code() & 0xFFFF);
  const char* message = message_of(error.code());
  return message ? fmt::format("{} ({})", message, hex) : hex;
}

// Boost.System's result finds this by argument-dependent lookup when value() is called on an
// error, so it must stay in WinError's namespace.
void throw_exception_from_error(WinError const& e, boost::source_location const&) {
  throw std::runtime_error(e.text());
}

}  // namespace pexolan::win
