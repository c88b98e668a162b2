// Choosing the configuration, state and log files.
#include "config/paths.hpp"

#include <fmt/format.h>

#include "io/manager.hpp"
#include "util/paths.hpp"

namespace lumora::config {

// Only RootPath is set; the three file paths start empty until their Resolve methods run.
Paths NewPaths(std::string rootPath) {
  Paths p;
  p.RootPath = std::move(rootPath);
  return p;
}

// The entries are in order of preference. Fixed system locations come before files beside the
// executable.
std::vector<std::string> ConfigCandidates(const std::string& root) {
  return {"/etc/tavrik/tavrik-lumora.hcl", util::JoinPath(root, "tavrik-lumora.hcl"),
          "/etc/orvanthe/orvanthedb-lumora.hcl", util::JoinPath(root, "orvanthedb-lumora.hcl")};
}

// The configuration file's logPath comes first, ahead of the standard places.
std::vector<std::string> LogCandidates(const std::string& root, const std::string& configLogPath) {
  return {configLogPath, "/var/lib/tavrik-lumora/lumora.log", util::JoinPath(root, "lumora.log"),
          "/var/lib/orvanthedb-lumora/lumora.log"};
}

// The configuration file's statePath comes first. Beside the executable, a state/ subdirectory is
// preferred over the executable's own directory.
std::vector<std::string> StateCandidates(const std::string& root, const std::string& configStatePath) {
  return {configStatePath, "/var/lib/tavrik-lumora/lumora.hcl", "/var/lib/orvanthedb-lumora/lumora.hcl",
          util::JoinPath(util::JoinPath(root, "state"), "lumora.hcl"), util::JoinPath(root, "lumora.hcl")};
}

// Callers pass only the candidates that util::ResolveAllPaths kept, so the first entry is the most
// preferred one among those. An empty list is an error, and each caller decides whether that error
// matters.
Result<std::string> SelectFirstPath(io::Manager& io, const std::string& fileType,
                                    const std::vector<std::string>& paths) {
  if (paths.size() > 1) {
    // Telling the user is best effort: a console that cannot be written must not stop start-up.
    (void)io.Warn(fmt::format("Multiple possible {} files found:", fileType));
    for (const auto& p : paths) (void)io.Println(util::Quote(p));
    (void)io.Println("Using the first one.");
  }
  if (!paths.empty()) return paths.front();
  return Error::New(fmt::format("Failed to locate any {} files", fileType));
}

Result<void> Paths::ResolveConfigPath(io::Manager& io, util::Fs& fs, const std::vector<std::string>& overrides) {
  for (const auto& o : overrides) {
    if (o.empty()) continue;
    // Each override is checked on its own; a failure names the exact value given.
    if (!util::ResolveFirstPath(fs, {o})) return Error::New(fmt::format("Failed to locate config file: `{}`", o));
    ConfigPath = o;
    return {};
  }
  auto chosen = SelectFirstPath(io, "config", util::ResolveAllPaths(fs, ConfigCandidates(RootPath)));
  // Finding no config file is not an error; ConfigPath is left empty.
  ConfigPath = chosen ? *chosen : std::string();
  return {};
}

void Paths::ResolveLogPath(io::Manager& io, util::Fs& fs, const std::string& flagPath,
                           const std::string& configPath) {
  if (!flagPath.empty()) {
    // The flag path is taken without any check. Opening the log file later is what reveals a bad
    // path.
    LogPath = flagPath;
    return;
  }
  auto chosen = SelectFirstPath(io, "log", util::ResolveAllPaths(fs, LogCandidates(RootPath, configPath)));
  LogPath = chosen ? *chosen : std::string();
}

Result<void> Paths::ResolveStatePath(io::Manager& io, util::Fs& fs, const std::string& flagPath,
                                     const std::string& configPath) {
  // A state flag pointing to a path that fs.Stat rejects is skipped silently, and the standard
  // places are searched instead.
  if (!flagPath.empty() && fs.Stat(flagPath)) {
    StatePath = flagPath;
    return {};
  }
  auto chosen = SelectFirstPath(io, "state", util::ResolveAllPaths(fs, StateCandidates(RootPath, configPath)));
  // When no state file is found, the error goes back to loadState, which then runs in memory only.
  if (!chosen) return chosen.error();
  StatePath = *chosen;
  return {};
}

}  // namespace lumora::config
