// ServerConfig::GetTLSConfig: every TLS choice of the HTTPS listener, made from the configured
// versions and suites, so the listener only applies the result.
#include <algorithm>

#include "config/server.hpp"
#include "util/tls_constants/tls_cipher_suite.hpp"

namespace lumora::config {

namespace tls = util::tls;

TLSConfig ServerConfig::GetTLSConfig() const {
  TLSConfig c;
  if (MinTLSVersion != tls::Unspecified) {
    c.MinVersion = MinTLSVersion;
    c.MaxVersion = MaxTLSVersion;
  } else {
    // TLS 1.0 and 1.1 are deprecated (RFC 8996): offered only when the configuration asks.
    c.MinVersion = tls::TLSv12;
    c.MaxVersion = tls::TLSv13;
  }

  const auto preference = tls::CipherSuitePreference();
  if (TLSCipherSuites.empty()) {
    c.CipherSuites.assign(preference.begin(), preference.begin() + tls::DefaultCipherSuiteCount);
  } else {
    // The configured list decides which suites are on; our order decides which one wins.
    for (tls::CipherSuite code : preference) {
      if (std::find(TLSCipherSuites.begin(), TLSCipherSuites.end(), code) != TLSCipherSuites.end()) {
        c.CipherSuites.push_back(code);
      }
    }
    // Only TLS 1.3 suites named: no earlier version could agree on a suite, so none is offered
    // (an empty list would otherwise read as "the defaults").
    if (c.CipherSuites.empty()) c.MinVersion = tls::TLSv13;
  }

  c.Groups = {"X25519", "P-256", "P-384", "P-521"};
  c.AllowLegacySecurityLevel = c.MinVersion != tls::Unspecified && c.MinVersion < tls::TLSv12;
  return c;
}

}  // namespace lumora::config
