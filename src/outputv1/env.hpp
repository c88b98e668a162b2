// The result of the hidden `env` command: which configuration file the program uses.
#pragma once

#include <string>

#include "io/output/formatter.hpp"

namespace lumora::outputv1 {

struct Env final : io::output::Formatter {
  std::string TavrikLumoraConfig;  // "tavrikLumoraConfig", always written; empty: no file

  // Pretty: a one-row table; JSON: indented; quiet: nothing (ErrUnsupportedFormat).
  Result<std::string> Format(io::output::Format f) override;
};

}  // namespace lumora::outputv1
