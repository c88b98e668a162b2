// Output formats, and the interface of a command result that renders itself for a format.
#pragma once

#include <string>

#include "util/error.hpp"

namespace lumora::io::output {

enum Format : int {
  JSONFormat = 0,         // command results as indented JSON
  VerboseJSONFormat = 1,  // the JSON result wrapped with the collected messages
  PrettyFormat = 2,       // human-readable text and tables; the default
  QuietFormat = 3,        // nothing renders in it, so results are not printed
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // The bytes of this result in format f, or ErrUnsupportedFormat when it has no such rendering.
  virtual Result<std::string> Format(output::Format f) = 0;
};

}  // namespace lumora::io::output
