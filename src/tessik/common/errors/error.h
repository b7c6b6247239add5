// The core's error value: a message with an optional inner cause and a severity, wrapped layer
// by layer into " > " chains; end-of-stream and a few other conditions are distinguished values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tessik/common/errors/strcat.h"

namespace boost::system {
class error_code;
}  // namespace boost::system

namespace tessik::errors {

// Lower is more severe.
enum class Severity : std::uint8_t { Unknown = 0, Error = 1, Warning = 2, Info = 3, Debug = 4 };
std::string_view SeverityName(Severity s);

// Conditions that callers test for by identity rather than by text.
enum class Code : std::uint8_t {
  kNone = 0,          // success
  kGeneric,           // an error built from a message
  kEof,               // end of stream: a normal end
  kUnexpectedEof,     // the stream ended inside a unit that needed more bytes
  kClosedPipe,        // read or write on a closed or interrupted pipe
  kReadTimeout,       // a timed read expired
  kBufferFull,        // a write into a Buffer did not fit
  kNotTimeoutReader,  // a timed read was asked of a reader without time-outs
  kCanceled,          // the operation was cancelled
  kSystem,            // an operating-system or library error code
  kMulti,             // several errors joined
};

// An immutable, cheaply copyable error. A default-constructed Error means success.
class Error {
 public:
  Error() = default;

  // A new error whose message is the concatenation of the values, at Info severity.
  template <class... Args>
  static Error New(const Args&... args) {
    return Error(Code::kGeneric, StrCat(args...), true);
  }
  static Error Eof();
  static Error UnexpectedEof();
  static Error ClosedPipe();
  static Error ReadTimeout();
  static Error BufferFull();
  static Error NotTimeoutReader();
  static Error Canceled();
  // Maps a system error: end-of-file becomes Eof, cancellation becomes Canceled.
  static Error FromCode(std::error_code ec);
  static Error FromCode(const boost::system::error_code& ec);
  // "multierr: a | b | "; success values are skipped, none left gives success.
  static Error Multi(std::vector<Error> errors);

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }

  // Builders: each returns a changed copy.
  Error Base(Error inner) const;
  Error AtDebug() const { return withSeverity(Severity::Debug); }
  Error AtInfo() const { return withSeverity(Severity::Info); }
  Error AtWarning() const { return withSeverity(Severity::Warning); }
  Error AtError() const { return withSeverity(Severity::Error); }
  Error WithCaller(std::string_view caller) const;
  template <class T>
  Error WithPrefix(const T& value) const {
    return withPrefixText(StrCat(value));
  }
  // Marks a failure of Copy as coming from its reader or its writer; the text is unchanged.
  Error MarkRead() const { return withSide(1); }
  Error MarkWrite() const { return withSide(2); }
  bool IsWriteError() const;
  bool IsReadError() const;

  Code code() const;
  // The own severity, or the inner error's when that one is more severe.
  Severity GetSeverity() const;
  bool HasSeverity() const;
  const Error& Unwrap() const;
  // The innermost cause.
  Error Cause() const;
  // True when this error or any error of its inner chain has the code.
  bool Is(Code c) const;
  // True when the innermost cause is end-of-stream: a normal end.
  bool IsEof() const { return Cause().code() == Code::kEof; }
  const std::error_code& SystemCode() const;
  const std::vector<Error>& Errors() const;  // parts of a multi-error
  std::string_view Message() const;
  std::string_view Caller() const;

  std::string String() const;

 private:
  struct Node;
  Error(Code code, std::string message, bool hasSeverity);
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Node& mutableCopy(Error& out) const;
  Error withSeverity(Severity s) const;
  Error withPrefixText(std::string text) const;
  Error withSide(int side) const;
  void appendText(std::string& out) const;

  std::shared_ptr<const Node> node_;
};

// Free forms used by the core's other modules.
inline Error Cause(const Error& e) { return e.Cause(); }

template <class... Args>
Error New(const Args&... args) {
  return Error::New(args...);
}

}  // namespace tessik::errors

namespace tessik {
using errors::Error;
using errors::Severity;
}  // namespace tessik
