// The `version` command: prints the version and commit hash stamped in at build time.
#pragma once

#include <memory>

#include "cmd/command.hpp"
#include "config/env.hpp"

namespace lumora::cmd {

std::unique_ptr<Command> NewVersion(config::Env& env);

}  // namespace lumora::cmd
