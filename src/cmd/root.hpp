// The root command of orvanthedb-lumora: runs the server, owns the persistent flags, and runs the
// environment initialisation before whichever command was chosen.
#pragma once

#include <functional>
#include <memory>

#include "cmd/command.hpp"
#include "config/env.hpp"
#include "util/error.hpp"

namespace lumora::io {
class LoggerWriter;
}

namespace lumora::cmd {

using InitFunc = std::function<Result<void>(config::Env& env, config::EnvOptions& opts)>;
using ServeFunc =
    std::function<Result<void>(io::LoggerWriter& log, const config::ServerConfig& conf, config::IStateManager& state)>;

// init runs as the pre-run hook of every command (start-up passes config::InitEnvFromOptions);
// serve is the root command's action (start-up passes server::ServeForever).
std::unique_ptr<Command> NewRoot(config::Env& env, InitFunc init, ServeFunc serve);

}  // namespace lumora::cmd
