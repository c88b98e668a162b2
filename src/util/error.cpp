#include "util/error.hpp"

#include <fmt/format.h>

#include <backtrace.h>
#include <dlfcn.h>

#include <boost/core/demangle.hpp>

#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace lumora {
namespace {

// Skip this file's own frames so a stack starts at the caller of New/FromCode/Wrap.
constexpr std::size_t ownFrames = 2;
constexpr std::size_t maxFrames = 64;

BOOST_NOINLINE boost::stacktrace::stacktrace callerStack() { return boost::stacktrace::stacktrace(ownFrames, maxFrames); }

// Function name, source file and line of a recorded frame, the same texts Boost.Stacktrace gives.
// One libbacktrace state serves the process: making one reads the binary's debug information
// (tenths of a second), which Boost's state per thread would pay again on every thread, each time
// stalling that thread's connections. One state is not safe for concurrent use, hence the lock.
struct FrameText {
  std::string function, file;
  std::size_t line = 0;
};

void ignoreSymbolError(void*, const char*, int) {}

int onPCInfo(void* data, std::uintptr_t, const char* filename, int lineno, const char* function) {
  auto& text = *static_cast<FrameText*>(data);
  if (filename) text.file = filename;
  if (function) text.function = function;
  text.line = static_cast<std::size_t>(lineno);
  return 0;  // go on: inlined frames come first, the outermost function last
}

void onSymInfo(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  if (symname) static_cast<FrameText*>(data)->function = symname;
}

FrameText describe(const boost::stacktrace::frame& frame) {
  FrameText text;
  const void* addr = frame.address();
  if (!addr) return text;
  const auto pc = reinterpret_cast<std::uintptr_t>(addr);
  static std::mutex symbolsLock;
  std::lock_guard lock(symbolsLock);
  static backtrace_state* const symbols = backtrace_create_state(nullptr, 0, ignoreSymbolError, nullptr);
  if (symbols) backtrace_pcinfo(symbols, pc, onPCInfo, ignoreSymbolError, &text);
  Dl_info info;
  if (dladdr(const_cast<void*>(addr), &info) && info.dli_sname) {
    text.function = info.dli_sname;
  } else if (symbols) {
    backtrace_syminfo(symbols, pc, onSymInfo, ignoreSymbolError, &text);
  }
  if (!text.function.empty()) text.function = boost::core::demangle(text.function.c_str());
  return text;
}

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

Error Error::Expected(boost::system::error_code ec, std::string message) {
  Error e;
  e.message_ = std::move(message);
  e.code_ = ec;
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
    const FrameText text = describe(frame);
    out += fmt::format("\n{}\n\t{}:{}", text.function, text.file.empty() ? "?" : text.file, text.line);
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
