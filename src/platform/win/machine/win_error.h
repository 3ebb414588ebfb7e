// The error of a desktop call: the system error code callers react to, and its
// text in the form callers append to their own messages, "<message> (os error N)".
#pragma once

#include "common/result.h"

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>

namespace pexolan::win {

// System error codes the stand-in reports (the values the system uses).
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorBusy = 170;
inline constexpr std::uint32_t kErrorNoUnicodeTranslation = 1113;
inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr std::uint32_t kErrorInvalidHookHandle = 1404;
inline constexpr std::uint32_t kErrorCannotFindWndClass = 1407;
inline constexpr std::uint32_t kErrorClassAlreadyExists = 1410;
inline constexpr std::uint32_t kErrorInvalidThreadId = 1444;
inline constexpr std::uint32_t kErrorInvalidMonitorHandle = 1461;
inline constexpr std::uint32_t kErrorNotEnoughQuota = 1816;

// Built only through win_error(code), so a WinResult<std::uint32_t> converts
// unambiguously from its value.
class WinError {
 public:
  WinError() = default;
  std::uint32_t code() const { return code_; }
  // "Access is denied. (os error 5)"; unknown codes read "Unknown error (os error N)".
  std::string text() const;
  // The same text as a pexolan::Error, for callers that only pass the text on.
  Error error() const { return fail(text()); }
  bool operator==(const WinError&) const = default;

 private:
  explicit WinError(std::uint32_t code) : code_(code) {}
  friend WinError win_error(std::uint32_t code);
  std::uint32_t code_ = 0;
};

inline WinError win_error(std::uint32_t code) { return WinError(code); }

[[noreturn]] void throw_exception_from_error(WinError const& e, boost::source_location const& loc);

template <class T = void>
using WinResult = CheckedResult<T, WinError>;

inline WinResult<void> win_ok() { return {}; }

}  // namespace pexolan::win
