// ServerConfig: the one record of effective server settings, with its defaults and small operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/tls_constants/tls_version.hpp"

namespace lumora::config {

// What the HTTPS listener configures its TLS layer with; GetTLSConfig makes every choice, so the
// listener only applies it.
struct TLSConfig {
  util::tls::TLSVersion MinVersion = 0;  // lowest accepted version
  util::tls::TLSVersion MaxVersion = 0;  // highest accepted version; 0 means the newest the layer has
  // Enabled TLS 1.0-1.2 suites by IANA code point, in the server's order of preference.
  std::vector<std::uint16_t> CipherSuites;
  // Key-exchange groups in order of preference (OpenSSL names).
  std::vector<std::string> Groups;
  bool AllowLegacySecurityLevel = false;  // versions below TLS 1.2 were asked for
};

struct ServerConfig {
  std::string Host = "0.0.0.0";
  int Port = 8080;
  bool AllowClusterMutations = true;
  bool DisableUpgradeNotifications = false;
  bool ManagedService = false;
  std::string JWTSecret;
  std::string RootRedirect;
  std::string HTTPSCertificateFile;
  std::string HTTPSCertificateKeyFile;
  util::tls::TLSVersion MinTLSVersion = util::tls::Unspecified;
  util::tls::TLSVersion MaxTLSVersion = util::tls::Unspecified;
  std::vector<std::uint16_t> TLSCipherSuites;
  bool EnableHTTP2 = false;
  std::string BaseURL = "/";
  bool DisableUITelemetry = false;
  bool DisableAddNewClusterUI = false;
  // Origins (scheme://host[:port]) that may make cross-origin requests; empty: none.
  std::vector<std::string> CORSAllowedOrigins;

  // The first non-empty host wins; all empty keeps the current one.
  void ResolveHost(const std::vector<std::string>& hosts);
  // The first non-zero port wins; all zero keeps the current one.
  void ResolvePort(const std::vector<int>& ports);
  bool HTTPSEnabled() const { return !HTTPSCertificateFile.empty() && !HTTPSCertificateKeyFile.empty(); }
  TLSConfig GetTLSConfig() const;  // config/server_tls.cpp
};

ServerConfig NewServerConfig();

}  // namespace lumora::config
