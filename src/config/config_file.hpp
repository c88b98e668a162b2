// The configuration file: an optional HCL (or HCL-as-JSON) file the server only reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/fs.hpp"

namespace lumora::config {

// Fields the file does not name stay empty, false or zero. Keys match without regard to case.
struct ConfigFile {
  std::string Host;                         // "host"
  std::int64_t Port = 0;                    // "port"; 0 means not set
  std::string StatePath;                    // "statePath"
  std::string LogPath;                      // "logPath"
  bool DisableClusterMutations = false;     // "disableClusterMutations"
  bool DisableUpgradeNotifications = false; // "disableUpgradeNotifications"
  bool ManagedService = false;              // "managedService"
  std::string JWTSecret;                    // "jwtSecret"
  std::string RootRedirect;                 // "rootRedirect"
  std::string HTTPSCertificateFile;         // "HTTPSCertificateFile"
  std::string HTTPSCertificateKeyFile;      // "HTTPSCertificateKeyFile"
  std::vector<std::string> TLSVersions;     // "TLSVersions"
  std::vector<std::string> TLSCipherSuites; // "TLSCipherSuites"
  bool EnableHTTP2 = false;                 // "EnableHTTP2"
  std::string BaseURL;                      // "BaseURL"; empty means "/"
  bool DisableUITelemetry = false;          // "disableUITelemetry"
  bool DisableAddNewClusterUI = false;      // "disableAddNewClusterUI"
  std::vector<std::string> CORSAllowedOrigins;  // "corsAllowedOrigins"

  bool operator==(const ConfigFile&) const = default;
};

Result<ConfigFile> LoadConfigFileFromPath(util::Fs& fs, const std::string& path);
// The decoding step alone, on the file's text.
Result<ConfigFile> ParseConfigFile(std::string_view text);

}  // namespace lumora::config
