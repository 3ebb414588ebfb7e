/*
 * Turns HRESULT values into readable text and, for a failed result, into a thrown exception that
 * carries the text.
 */
#include "platform/win/graphics/hresult.h"

#include <fmt/format.h>

#include <stdexcept>

namespace pexolan::win {

namespace {

const char* hresult_message(HResult hr) {
  switch (hr) {
    case kENotImpl: return "Not implemented";
    case kENoInterface: return "No such interface supported";
    case kEPointer: return "Invalid pointer";
    case kEFail: return "Unspecified error";
    case kEUnexpected: return "Catastrophic failure";
    case kEOutOfMemory: return "Not enough memory resources are available to complete this operation.";
    case kEInvalidArg: return "The parameter is incorrect.";
    case kEModNotFound: return "The specified module could not be found.";
    case kEWaitTimeout: return "The wait operation timed out.";
    case kDxgiErrorNotFound: return "The object was not found.";
    case kDxgiErrorUnsupported: return "The specified device interface or feature level is not supported on this system.";
    case kDxgiErrorDeviceRemoved: return "The GPU device instance has been suspended.";
    // Null tells hresult_text() to print the bare number; kRpcEChangedMode and the success codes
    // end up here.
    default: return nullptr;
  }
}

}  // namespace

std::string hresult_text(HResult hr) {
  const char* message = hresult_message(hr);
  // Pads to eight lowercase hex digits, so kSFalse reads "HRESULT 0x00000001".
  if (message == nullptr) return fmt::format("HRESULT 0x{:08x}", hr);
  return fmt::format("HRESULT 0x{:08x} ({})", hr, message);
}

void throw_exception_from_error(HrError const& e, boost::source_location const&) {
  // The source location is ignored, and the code survives only inside the message, so catchers
  // cannot read it as a number.
  throw std::runtime_error(hresult_text(e.hr));
}

}  // namespace pexolan::win
