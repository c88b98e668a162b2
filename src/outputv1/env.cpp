/*
 * Renders the env result: a one-row table under tavrikLumoraConfig for the pretty format, an
 * ordered JSON object with that one key for both JSON formats, and ErrUnsupportedFormat for any
 * other format.
 */
#include "outputv1/env.hpp"

#include <nlohmann/json.hpp>

#include "io/output/errors.hpp"
#include "io/output/json.hpp"
#include "io/output/table.hpp"

namespace lumora::outputv1 {

Result<std::string> Env::Format(io::output::Format f) {
  switch (f) {
    case io::output::PrettyFormat: {
      io::output::TableFormatter table;
      table.Append({"tavrikLumoraConfig", TavrikLumoraConfig});
      return table.Format(f);
    }
    case io::output::JSONFormat:
    case io::output::VerboseJSONFormat: {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      j["tavrikLumoraConfig"] = TavrikLumoraConfig;
      return io::output::MarshalJSON(j);
    }
    default:
      return io::output::ErrUnsupportedFormat;
  }
}

}  // namespace lumora::outputv1
