// The one error type: a message, an optional OS or library code, an optional cause, and the call
// stack where it was made. Wrapping gives "message: cause" and keeps the cause reachable.
#pragma once

#include <boost/stacktrace/stacktrace.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <string>

namespace lumora {

class Error {
 public:
  Error() = default;  // boost::system::result needs one

  static Error New(std::string message);                     // stack of the caller
  static Error FromCode(boost::system::error_code ec);       // OS or library failure, stack taken here
  static Error FromCode(boost::system::error_code ec, std::string message);  // same, own text
  // A refusal whose stack would only show the parser that made it (a command-line mistake):
  // the message alone, also in the "%+v" form.
  static Error Plain(std::string message);
  // An ending that callers mostly drop, such as a peer's normal close: recording a stack costs
  // microseconds, so none is; a caller that reports it makes a FromCode of its own.
  static Error Expected(boost::system::error_code ec, std::string message);

  // "message: <this>", with a new stack; this error stays reachable as the cause.
  Error Wrap(std::string message) const;

  std::string Message() const;   // the "%v" form
  std::string Detailed() const;  // the "%+v" form: Message(), then "function\n\tfile:line" per frame
  boost::system::error_code Code() const;  // innermost OS or library code, if any
  const Error* Cause() const { return cause_.get(); }
  // By identity, not text: copies of one New() match, and so does any error wrapping one.
  bool Is(const Error& sentinel) const;

 private:
  std::string message_;
  boost::system::error_code code_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;
  boost::stacktrace::stacktrace stack_{0, 0};  // addresses only; names are looked up when printed
};

template <class T>
using Result = boost::system::result<T, Error>;

// boost::system::result<T, Error>::value() throws this when there is no value.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace lumora
