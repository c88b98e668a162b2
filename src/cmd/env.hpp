// The hidden `env` command: prints which configuration file is in use.
#pragma once

#include <memory>

#include "cmd/command.hpp"
#include "config/env.hpp"

namespace lumora::cmd {

std::unique_ptr<Command> NewEnv(config::Env& env);

}  // namespace lumora::cmd
