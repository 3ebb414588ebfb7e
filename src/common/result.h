// Result<T>: the value of a fallible call or one human-readable error text.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace pexolan {

// The error of a fallible call: one text, exactly as the caller will show it.
// Built only through fail(), so a Result converts unambiguously from a value.
class Error {
 public:
  // Empty error: what result<T, Error>::error() gives for a value.
  Error() = default;
  const std::string& text() const noexcept { return text_; }
  bool operator==(const Error&) const = default;

 private:
  explicit Error(std::string text) : text_(std::move(text)) {}
  friend Error fail(std::string text);
  std::string text_;
};

inline Error fail(std::string text) { return Error(std::move(text)); }

// Thrown by Result::value() on an error.
class ResultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void throw_exception_from_error(Error const& e, boost::source_location const&) {
  throw ResultError(e.text());
}

template <class T = void>
using Result = boost::system::result<T, Error>;

// Ok value for Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace pexolan
