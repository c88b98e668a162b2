// Env: the long-lived objects every command shares, and InitEnvFromOptions, which turns the flags,
// TAVRIK_LUMORA_CONFIG, the configuration file and the defaults into a ready environment.
#pragma once

#include <string>

#include "config/paths.hpp"
#include "config/server.hpp"
#include "config/state_manager.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/pflag.hpp"

namespace lumora::io {
class Manager;
}

namespace lumora::config {

struct Env {
  config::ServerConfig& ServerConfig;
  config::Paths& Paths;
  io::Manager& Io;
  util::Fs& Fs;
  IStateManager& State;
  std::string Version;
  std::string CommitHash;
};

// What the command-line flags write into; empty text and 0 mean "not given".
struct EnvOptions {
  util::PflagFilePath ConfigPath;
  util::PflagFilePath StatePath;
  util::PflagAbsPath LogPath;
  std::string Host;
  int Port = 0;
  int Verbosity = 0;
};

// Runs once, before any command: verbosity, configuration file, log file, state file, ServerConfig.
Result<void> InitEnvFromOptions(Env& env, EnvOptions& opts);

}  // namespace lumora::config
