// Paths: where the program lives and which configuration, state and log files are in use, with the
// rules that choose them from flags, the environment, the configuration file and standard places.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/fs.hpp"

namespace lumora::io {
class Manager;
}

namespace lumora::config {

struct Paths {
  std::string RootPath;    // directory of the executable, symbolic links resolved
  std::string ConfigPath;  // empty: no configuration file
  std::string StatePath;   // empty: no state file (cluster list kept in memory only)
  std::string LogPath;     // empty: no log file

  // overrides: the --config value, then the absolute TAVRIK_LUMORA_CONFIG (each empty if not given).
  Result<void> ResolveConfigPath(io::Manager& io, util::Fs& fs, const std::vector<std::string>& overrides);
  // Never fails: with nothing found LogPath is empty.
  void ResolveLogPath(io::Manager& io, util::Fs& fs, const std::string& flagPath, const std::string& configPath);
  // On failure StatePath stays as it was.
  Result<void> ResolveStatePath(io::Manager& io, util::Fs& fs, const std::string& flagPath,
                                const std::string& configPath);
};

Paths NewPaths(std::string rootPath);

// The standard places, in order of preference ("root" entries joined to rootPath and cleaned).
std::vector<std::string> ConfigCandidates(const std::string& rootPath);
std::vector<std::string> LogCandidates(const std::string& rootPath, const std::string& configLogPath);
std::vector<std::string> StateCandidates(const std::string& rootPath, const std::string& configStatePath);

// The first path; with several, warns "Multiple possible <fileType> files found:" and lists them.
Result<std::string> SelectFirstPath(io::Manager& io, const std::string& fileType,
                                    const std::vector<std::string>& paths);

}  // namespace lumora::config
