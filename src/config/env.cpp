// InitEnvFromOptions: flags, TAVRIK_LUMORA_CONFIG, the configuration file and the defaults combined
// into the console's verbosity, the resolved paths, the log file, the loaded state and ServerConfig.
#include "config/env.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstdlib>

#include "config/config_file.hpp"
#include "io/manager.hpp"
#include "io/writer.hpp"
#include "util/fs_write_dry_run.hpp"
#include "util/paths.hpp"
#include "util/tls_constants/tls_cipher_suite.hpp"
#include "util/tls_constants/tls_version.hpp"

namespace lumora::config {

namespace {

// The variable is read with getenv on every call, and it is used only when the --config flag is
// empty.
constexpr const char* configEnvVar = "TAVRIK_LUMORA_CONFIG";
// The log file is created as rw-r--r--, so only its owner can write it and everyone can read it.
constexpr std::uint32_t logFilePerm = 0644;

// Called only when Paths.LogPath is non-empty. It opens the file for append, creating it if
// needed, then routes both console streams through it. On failure the console output is left as it
// was and start-up stops with the explanatory error.
Result<void> openLogFile(Env& env) {
  const std::string& path = env.Paths.LogPath;
  auto file = env.Fs.Open(path, util::OpenMode::AppendCreate, logFilePerm);
  if (!file) {
    return Error::New(fmt::format(
        "\nTavrik failed to open the lumora log file. Opening the log file at {} failed:\n\t{}\nPlease specify "
        "another log file which is writable by the user running Tavrik Lumora, or delete the file at {}.\nTavrik "
        "Lumora does not require a log file for operation and will always output its entire log to stdout/stderr",
        util::Quote(path), file.error().Message(), util::Quote(path)));
  }
  // The file first, so that what reaches the terminal is also on disk.
  auto log = std::make_shared<io::FileWriter>(std::move(*file));
  // Standard output and standard error each get their own tee, and both tees share the same log
  // writer.
  env.Io.SetOutput(std::make_shared<io::TeeWriter>(log, std::make_shared<io::FdWriter>(1)),
                   std::make_shared<io::TeeWriter>(log, std::make_shared<io::FdWriter>(2)));
  // This message is the first one written through the new tees, so it reaches both the file and
  // standard output.
  env.Io.Logf("Log Opened");
  return {};
}

// Having no state file is not an error: the cluster list then stays in memory only. Once a path is
// found, the file must load and validate and the path must pass the write probe, or start-up
// fails.
Result<void> loadState(Env& env, const EnvOptions& opts, const ConfigFile& conf) {
  if (!env.Paths.ResolveStatePath(env.Io, env.Fs, opts.StatePath.String(), conf.StatePath)) {
    env.Io.Logf("Failed to locate state file, cluster info will not be persisted.");
    return {};
  }
  // LinkToDisk must come before Reload, because Reload refuses to run while the manager is
  // unlinked.
  env.State.LinkToDisk(env.Fs, env.Paths.StatePath);
  if (auto loaded = env.State.Reload(); !loaded) return loaded.error();
  if (auto probe = util::WriteDryRun(env.Fs, env.Paths.StatePath); !probe) {
    env.Io.Logf("Cannot write to state file: {}", env.Paths.StatePath);
    return probe.error();
  }
  return {};
}

Result<void> applyTLS(Env& env, const ConfigFile& conf) {
  ServerConfig& sc = env.ServerConfig;
  // HTTPSEnabled needs both the certificate file and the key file. Naming any TLS option without
  // both of them is an error, even if only EnableHTTP2 is true.
  if (!sc.HTTPSEnabled() && (conf.EnableHTTP2 || !conf.TLSVersions.empty() || !conf.TLSCipherSuites.empty())) {
    return Error::New(
        "TLSVersions, TLSCipherSuites, and EnableHTTP2 properties may not be used when HTTPS is not enabled");
  }
  if (!conf.TLSVersions.empty()) {
    auto range = util::tls::ParseTLSVersionRange(conf.TLSVersions);
    if (!range) return range.error();
    env.Io.Logf("Minimum/Maximum TLS versions: {}/{}", util::tls::String(range->Min), util::tls::String(range->Max));
    sc.MinTLSVersion = range->Min;
    sc.MaxTLSVersion = range->Max;
  }
  // This is copied unconditionally. After the check above it can only be true when HTTPS is on.
  sc.EnableHTTP2 = conf.EnableHTTP2;
  if (!conf.TLSCipherSuites.empty()) {
    // Versions are parsed first because suite parsing reads MinTLSVersion and MaxTLSVersion.
    // Without TLSVersions both are still Unspecified here.
    auto suites = util::tls::ParseTLSCipherSuites(conf.TLSCipherSuites, sc.MinTLSVersion, sc.MaxTLSVersion);
    if (!suites) return suites.error();
    sc.TLSCipherSuites.assign(suites->begin(), suites->end());
  }
  return {};
}

}  // namespace

// The order matters. The config file path comes first, then its contents, and then the log path,
// which may come from the file. The log is opened before the state so that state messages reach
// it. TLS is applied last, after the certificate fields it checks have been copied. An early error
// return leaves whatever the earlier steps already set.
Result<void> InitEnvFromOptions(Env& env, EnvOptions& opts) {
  // Verbosity is offset by one, so a flag count of 0 gives the console level 1.
  env.Io.SetVerbosity(opts.Verbosity + 1);

  // Set, even to empty text, the variable names the configuration file; empty is the working
  // directory, which then fails to read as a file.
  std::string fromEnv;
  if (const char* v = std::getenv(configEnvVar)) {
    auto abs = util::AbsPath(v);
    if (!abs) return abs.error();
    fromEnv = *abs;
  }
  // The flag value comes before the environment value. A named override that does not resolve is
  // an error, not a fallback to the standard places.
  if (auto found = env.Paths.ResolveConfigPath(env.Io, env.Fs, {opts.ConfigPath.String(), fromEnv}); !found)
    return found.error();

  ConfigFile conf;
  // An empty ConfigPath means no file was found, so conf keeps its zero values and every setting
  // falls back to a flag or a default.
  if (!env.Paths.ConfigPath.empty()) {
    auto loaded = LoadConfigFileFromPath(env.Fs, env.Paths.ConfigPath);
    if (!loaded) return loaded.error();
    conf = std::move(*loaded);
  }

  // The configuration file's logPath is a candidate only when no log flag was given.
  env.Paths.ResolveLogPath(env.Io, env.Fs, opts.LogPath.String(), conf.LogPath);
  if (!env.Paths.LogPath.empty()) {
    if (auto opened = openLogFile(env); !opened) return opened.error();
  }

  if (auto loaded = loadState(env, opts, conf); !loaded) return loaded.error();

  ServerConfig& sc = env.ServerConfig;
  sc.ResolveHost({opts.Host, conf.Host});
  // conf.Port is 64-bit, so it is checked before narrowing. For example, 4294967296 is rejected
  // here instead of being truncated by the cast.
  if (conf.Port < INT_MIN || conf.Port > INT_MAX)
    return Error::New(fmt::format("could not load configuration file: port {} is out of range", conf.Port));
  sc.ResolvePort({opts.Port, static_cast<int>(conf.Port)});

  // The file names the negative form, so false in the file, or an absent key, allows mutations.
  sc.AllowClusterMutations = !conf.DisableClusterMutations;
  sc.DisableUITelemetry = conf.DisableUITelemetry;
  sc.DisableAddNewClusterUI = conf.DisableAddNewClusterUI;
  sc.JWTSecret = conf.JWTSecret;
  sc.RootRedirect = conf.RootRedirect;
  sc.DisableUpgradeNotifications = conf.DisableUpgradeNotifications;
  sc.ManagedService = conf.ManagedService;
  sc.HTTPSCertificateFile = conf.HTTPSCertificateFile;
  sc.HTTPSCertificateKeyFile = conf.HTTPSCertificateKeyFile;
  sc.CORSAllowedOrigins = conf.CORSAllowedOrigins;

  if (auto tls = applyTLS(env, conf); !tls) return tls.error();

  // "/" and "/app/" are accepted. "/app" and "app/" fail. A single "/" passes because its first
  // and last character are the same slash.
  if (conf.BaseURL.empty()) {
    sc.BaseURL = "/";
  } else if (conf.BaseURL.front() == '/' && conf.BaseURL.back() == '/') {
    sc.BaseURL = conf.BaseURL;
  } else {
    return Error::New("baseURL must start and end with '/'");
  }
  return {};
}

}  // namespace lumora::config
