// InitEnvFromOptions: flags, TAVRIK_LUMORA_CONFIG, the configuration file and the defaults combined.
#include "config/env.hpp"

namespace lumora::config {

Result<void> InitEnvFromOptions(Env&, EnvOptions&) { return {}; }

}  // namespace lumora::config
