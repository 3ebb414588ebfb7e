// Result<T>: the value of a fallible call or one human-readable error text.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace pexolan {

// What a caller may tell an error by, beside its text: code branches on the kind,
// never on the text, which stays exactly what the user or the peer is shown.
enum class ErrorKind : std::uint8_t {
  TimedOut,           // a wait ran out before its answer came
  SizeLimitExceeded,  // more bytes came than the caller allowed
};

// The error of a fallible call: one text, exactly as the caller will show it, and
// where the code that made it says so, its kind.
// Built only through fail(), so a Result converts unambiguously from a value.
class Error {
 public:
  // Empty error: what result<T, Error>::error() gives for a value.
  Error() = default;
  const std::string& text() const noexcept { return text_; }
  std::optional<ErrorKind> kind() const noexcept { return kind_; }
  bool operator==(const Error&) const = default;

 private:
  Error(std::string text, std::optional<ErrorKind> kind) : text_(std::move(text)), kind_(kind) {}
  friend Error fail(std::string text);
  friend Error fail(ErrorKind kind, std::string text);
  std::string text_;
  std::optional<ErrorKind> kind_;
};

inline Error fail(std::string text) { return Error(std::move(text), std::nullopt); }
inline Error fail(ErrorKind kind, std::string text) { return Error(std::move(text), kind); }

// Thrown by Result::value() on an error.
class ResultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void throw_exception_from_error(Error const& e, boost::source_location const&) {
  throw ResultError(e.text());
}

// boost's result under a name the compiler makes callers read: a result dropped
// unread is a warning, so a failure cannot pass unseen. A drop on purpose is written
// `(void)call();` with the reason beside it.
template <class T, class E>
class [[nodiscard]] CheckedResult : public boost::system::result<T, E> {
 public:
  using boost::system::result<T, E>::result;
  CheckedResult() = default;
  CheckedResult(boost::system::result<T, E> other) : boost::system::result<T, E>(std::move(other)) {}
};

template <class T = void>
using Result = CheckedResult<T, Error>;

// Ok value for Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace pexolan
