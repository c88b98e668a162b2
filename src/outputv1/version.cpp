/*
 * Renders the version result: the pretty format always prints both lines, even with empty values,
 * while both JSON formats give an ordered object with only the non-empty fields, version first;
 * other formats get ErrUnsupportedFormat.
 */
#include "outputv1/version.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "io/output/errors.hpp"
#include "io/output/json.hpp"

namespace lumora::outputv1 {

Result<std::string> Version::Format(io::output::Format f) {
  switch (f) {
    case io::output::PrettyFormat:
      return fmt::format("Version: {}\nCommit: {}\n", Version, CommitHash);
    case io::output::JSONFormat:
    case io::output::VerboseJSONFormat: {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      if (!Version.empty()) j["version"] = Version;
      if (!CommitHash.empty()) j["commitHash"] = CommitHash;
      return io::output::MarshalJSON(j);
    }
    default:
      return io::output::ErrUnsupportedFormat;
  }
}

}  // namespace lumora::outputv1
