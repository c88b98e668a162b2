// The output module's sentinel errors (recognise them with Error::Is) and the Error result record.
#pragma once

#include <string>

#include "io/output/formatter.hpp"
#include "util/error.hpp"

namespace lumora::io::output {

extern const lumora::Error ErrUnsupportedFormat;  // "Unsupported Format"
extern const lumora::Error ErrEmptyTable;         // "Failed to render empty table"

// An error shown as a command result: "✘ message" when pretty, {"message": ...} in JSON.
struct Error final : Formatter {
  std::string Message;

  Error() = default;
  explicit Error(std::string message) : Message(std::move(message)) {}
  explicit Error(const lumora::Error& e) : Message(e.Message()) {}

  Result<std::string> Format(output::Format f) override;
};

}  // namespace lumora::io::output
