// HRESULT values of the graphics and media calls, and the result type those calls
// return: a value, or the failing call's HRESULT.
#pragma once

#include "common/result.h"

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>

namespace pexolan::win {

using HResult = std::uint32_t;

inline constexpr HResult kSOk = 0;
inline constexpr HResult kSFalse = 1;
inline constexpr HResult kENotImpl = 0x80004001;
inline constexpr HResult kENoInterface = 0x80004002;
inline constexpr HResult kEPointer = 0x80004003;
inline constexpr HResult kEFail = 0x80004005;
inline constexpr HResult kEUnexpected = 0x8000FFFF;
inline constexpr HResult kEOutOfMemory = 0x8007000E;
inline constexpr HResult kEInvalidArg = 0x80070057;
inline constexpr HResult kEModNotFound = 0x8007007E;   // a library that is not there
inline constexpr HResult kEWaitTimeout = 0x80070102;   // a bounded wait that ran out
inline constexpr HResult kRpcEChangedMode = 0x80010106;
inline constexpr HResult kDxgiErrorNotFound = 0x887A0002;
inline constexpr HResult kDxgiErrorUnsupported = 0x887A0004;
inline constexpr HResult kDxgiErrorDeviceRemoved = 0x887A0005;

constexpr bool hr_failed(HResult hr) { return (hr & 0x80000000u) != 0; }

class HrError;
HrError hr_error(HResult hr);

// The error of a graphics or media call. Built only through hr_error(), so a result
// of an integer converts unambiguously from its value.
class HrError {
 public:
  HrError() = default;
  HResult hr = kEFail;
  bool operator==(const HrError&) const = default;

 private:
  friend HrError hr_error(HResult hr);
};

// "HRESULT 0x80070057 (The parameter is incorrect.)" for the codes above, else
// "HRESULT 0x........".
std::string hresult_text(HResult hr);

[[noreturn]] void throw_exception_from_error(HrError const& e, boost::source_location const& loc);

template <class T = void>
using HrResult = CheckedResult<T, HrError>;

inline HrError hr_error(HResult hr) {
  HrError e;
  e.hr = hr;
  return e;
}

}  // namespace pexolan::win
