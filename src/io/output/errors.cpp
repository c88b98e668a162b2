/*
 * Defines the output sentinels and renders an error result: JSONFormat gives an indented
 * {"message": ...}, pretty gives "✘ message", and any other format gives ErrUnsupportedFormat.
 */
#include "io/output/errors.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "io/output/json.hpp"

namespace lumora::io::output {

const lumora::Error ErrUnsupportedFormat = lumora::Error::New("Unsupported Format");
const lumora::Error ErrEmptyTable = lumora::Error::New("Failed to render empty table");

Result<std::string> Error::Format(output::Format f) {
  switch (f) {
    case JSONFormat:
      return MarshalJSON(boost::json::value{{"message", Message}});
    case PrettyFormat:
      return fmt::format("✘ {}\n", Message);
    default:
      return ErrUnsupportedFormat;
  }
}

}  // namespace lumora::io::output
