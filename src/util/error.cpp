#include "util/error.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace lumora {
namespace {

// Skip this file's own frames so a stack starts at the caller of New/FromCode/Wrap.
constexpr std::size_t ownFrames = 2;
constexpr std::size_t maxFrames = 64;

BOOST_NOINLINE boost::stacktrace::stacktrace callerStack() { return boost::stacktrace::stacktrace(ownFrames, maxFrames); }

}  // namespace

BOOST_NOINLINE Error Error::New(std::string message) {
  Error e;
  e.message_ = std::move(message);
  e.identity_ = std::make_shared<const int>(0);
  e.stack_ = callerStack();
  return e;
}

BOOST_NOINLINE Error Error::FromCode(boost::system::error_code ec) {
  Error e;
  e.message_ = ec.message();
  e.code_ = ec;
  e.identity_ = std::make_shared<const int>(0);
  e.stack_ = callerStack();
  return e;
}

BOOST_NOINLINE Error Error::FromCode(boost::system::error_code ec, std::string message) {
  Error e;
  e.message_ = std::move(message);
  e.code_ = ec;
  e.identity_ = std::make_shared<const int>(0);
  e.stack_ = callerStack();
  return e;
}

Error Error::Plain(std::string message) {
  Error e;
  e.message_ = std::move(message);
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

BOOST_NOINLINE Error Error::Wrap(std::string message) const {
  Error e;
  e.message_ = std::move(message);
  e.cause_ = std::make_shared<const Error>(*this);
  e.identity_ = std::make_shared<const int>(0);
  e.stack_ = callerStack();
  return e;
}

std::string Error::Message() const {
  if (cause_) return message_ + ": " + cause_->Message();
  return message_;
}

std::string Error::Detailed() const {
  // The stack where the failure began tells the most; wrappers only add text.
  const Error* origin = this;
  while (origin->cause_) origin = origin->cause_.get();
  std::string out = Message();
  for (const auto& frame : origin->stack_) {
    const std::string file = frame.source_file();
    out += fmt::format("\n{}\n\t{}:{}", frame.name(), file.empty() ? "?" : file, frame.source_line());
  }
  return out;
}

boost::system::error_code Error::Code() const {
  boost::system::error_code innermost;
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->code_) innermost = e->code_;
  return innermost;
}

bool Error::Is(const Error& sentinel) const {
  if (!sentinel.identity_) return false;
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->identity_ == sentinel.identity_) return true;
  return false;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.Message());
}

}  // namespace lumora
