// The result of the `version` command: the version and commit hash stamped in at build time.
#pragma once

#include <string>

#include "io/output/formatter.hpp"

namespace lumora::outputv1 {

struct Version final : io::output::Formatter {
  std::string Version;     // "version", left out of JSON when empty
  std::string CommitHash;  // "commitHash", left out of JSON when empty

  // Pretty: "Version: ...\nCommit: ...\n"; JSON: indented; quiet: nothing (ErrUnsupportedFormat).
  Result<std::string> Format(io::output::Format f) override;
};

}  // namespace lumora::outputv1
