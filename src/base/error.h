// Error values for the whole program.
//
// An Error is either empty (no error) or carries a text, an optional Win32
// code and the error it wraps. Distinguished errors are plain Error values
// created once; `is` recognises them anywhere in a wrapped chain, so callers
// can test for "connection closed" after several layers added context.
// Errors are immutable and cheap to copy; they may be shared across threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tessary {

class Error {
 public:
  Error() = default;

  // A new error with the given text and no cause.
  static Error make(std::string text);
  // A Windows system error: the system's text for `code` (see systemErrorText).
  static Error system(std::uint32_t code);
  // The text "context: cause", with the cause kept attached.
  static Error wrap(std::string_view context, const Error& cause);
  // A text written whole by the caller ("failed to start (" + cause + ")"),
  // with the cause kept attached.
  static Error wrapAs(std::string text, const Error& cause);

  explicit operator bool() const { return d_ != nullptr; }
  bool ok() const { return d_ == nullptr; }

  // Empty for no error.
  const std::string& text() const;
  // The Win32 code of this error or, if it has none, of the nearest cause
  // that has one; 0 when there is none.
  std::uint32_t code() const;
  // The wrapped error, or an empty one.
  Error cause() const;
  // True when `target` (a distinguished error) is this error or any error
  // it wraps. An empty target matches only an empty error.
  bool is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.d_ == b.d_; }

 private:
  struct Data {
    std::string text;
    std::uint32_t code = 0;
    std::shared_ptr<const Data> cause;
  };
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

template <class T>
using Expected = std::expected<T, Error>;

// Shorthand for returning an error from a function that gives Expected<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The error of a text that holds a NUL and so cannot reach a Windows call.
inline const Error ErrInvalidArgument = Error::make("invalid argument");

// A Windows call that failed without leaving an error code.
inline const Error ErrFailedWithoutCode = Error::make("failed without an error code");

// The error of a failed Windows call from what it left for GetLastError:
// the system's error for the code, or ErrFailedWithoutCode for 0, whose
// text would read as success ("The operation completed successfully", or
// "Success" under Wine). Some calls fail without setting a code (a window
// that a CBT hook refuses, Shell_NotifyIcon), so callers clear it with
// SetLastError(0) just before such a call.
Error failedCall(std::uint32_t lastError);

// The system's message for a Win32 error code: US English where the system
// has one, else its default language, trailing CR/LF removed; "winapi error
// #N" when there is none. Off Windows only the fallback form exists.
std::string systemErrorText(std::uint32_t code);

}  // namespace tessary
