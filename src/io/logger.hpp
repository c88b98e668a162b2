// The two logger interfaces that the console manager fulfils. Handlers take a Logger; the server
// lifecycle takes a LoggerWriter (Logf for its messages, Write for the access log).
// Formats use fmt's "{}" syntax; an error is passed as err.Message() ("%v") or err.Detailed() ("%+v").
#pragma once

#include <fmt/format.h>

#include <source_location>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace lumora::io {

enum LogLevel : int { levelSilent = 0, levelVerbose = 1, levelDebug = 2, levelSilly = 3 };

// A format text that remembers where it was written, so a log line names its caller's file:line.
struct FormatAt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  FormatAt(const S& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
  void Logf(FormatAt f, const A&... args) { logAt(levelVerbose, f, args...); }
  template <class... A>
  void Debugf(FormatAt f, const A&... args) { logAt(levelDebug, f, args...); }
  template <class... A>
  void Sillyf(FormatAt f, const A&... args) { logAt(levelSilly, f, args...); }

  // Whether a line of this level would be written; nothing is formatted otherwise.
  virtual bool LogEnabled(int level) const = 0;
  // Writes one formatted log line (prefix, date and time, file:line, message).
  virtual void WriteLogLine(int level, const std::source_location& where, std::string_view message) = 0;

 private:
  template <class... A>
  void logAt(int level, const FormatAt& f, const A&... args) {
    if (!LogEnabled(level)) return;
    std::string message;
    try {
      message = fmt::vformat(f.text, fmt::make_format_args(args...));
    } catch (const fmt::format_error& e) {
      message = std::string(f.text) + " (bad log format: " + e.what() + ")";
    }
    WriteLogLine(level, f.where, message);
  }
};

class LoggerWriter : public Logger {
 public:
  // Writes bytes to the output stream in one write; gives the count written.
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};

}  // namespace lumora::io
