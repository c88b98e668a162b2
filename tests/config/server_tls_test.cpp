// GetTLSConfig: the TLS settings the HTTPS listener gets from the configured versions and suites.
#include <gtest/gtest.h>

#include <string>

#include "config/server.hpp"
#include "util/tls_constants/tls_cipher_suite.hpp"

namespace lumora::config {
namespace {

namespace tls = util::tls;

// Renders codes as OpenSSL names separated by spaces; a code without a name shows as ?.
std::string suiteNames(const std::vector<std::uint16_t>& codes) {
  std::string out;
  for (auto code : codes) {
    if (!out.empty()) out += " ";
    out += tls::OpenSSLCipherName(code).value_or("?");
  }
  return out;
}

// Turns names into codes with no version bounds; a failed parse fails the test and yields an empty
// list.
std::vector<std::uint16_t> codesOf(const std::vector<std::string>& names) {
  auto got = tls::ParseTLSCipherSuites(names, tls::Unspecified, tls::Unspecified);
  EXPECT_TRUE(got);
  return got ? *got : std::vector<std::uint16_t>{};
}

// The suite list expected whenever no suites are configured, in the order GetTLSConfig returns
// them.
const std::string defaultSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256 ECDHE-RSA-AES128-GCM-SHA256 ECDHE-ECDSA-AES256-GCM-SHA384 "
    "ECDHE-RSA-AES256-GCM-SHA384 ECDHE-ECDSA-CHACHA20-POLY1305 ECDHE-RSA-CHACHA20-POLY1305 "
    "ECDHE-ECDSA-AES128-SHA ECDHE-RSA-AES128-SHA ECDHE-ECDSA-AES256-SHA ECDHE-RSA-AES256-SHA "
    "AES128-GCM-SHA256 AES256-GCM-SHA384 AES128-SHA AES256-SHA";

TEST(GetTLSConfig, FollowsTheConfiguredVersionsAndSuites) {
  struct Case {
    const char* name;
    tls::TLSVersion min, max;
    std::vector<std::string> suites;
    std::string want;  // "min-max legacy | suites"
  };
  // Unspecified bounds become TLSv1.2 to TLSv1.3, and a minimum below 1.2 turns on the legacy
  // security level. A named list is put into the built-in order with duplicates dropped, and 3DES,
  // SHA256 CBC and RC4 suites come after the rest. The -OLD name prints under the name without the
  // suffix. TLS 1.3 suites never appear in the list, and naming only those raises the minimum to
  // TLSv1.3 even when older versions were configured.
  const Case cases[] = {
      {"nothing configured: TLS 1.2 and up, sound defaults", tls::Unspecified, tls::Unspecified, {},
       "TLSv1.2-TLSv1.3 | " + defaultSuites},
      {"configured range", tls::TLSv12, tls::TLSv13, {}, "TLSv1.2-TLSv1.3 | " + defaultSuites},
      {"old versions asked for", tls::TLSv10, tls::TLSv12, {}, "TLSv1-TLSv1.2 legacy | " + defaultSuites},
      {"TLS 1.1 alone", tls::TLSv11, tls::TLSv11, {}, "TLSv1.1-TLSv1.1 legacy | " + defaultSuites},
      {"a list enables what it names, in our order", tls::Unspecified, tls::Unspecified,
       {"AES256-SHA", "ECDHE-RSA-CHACHA20-POLY1305-OLD", "ECDHE-RSA-AES128-GCM-SHA256"},
       "TLSv1.2-TLSv1.3 | ECDHE-RSA-AES128-GCM-SHA256 ECDHE-RSA-CHACHA20-POLY1305 AES256-SHA"},
      {"3DES only when named, after the defaults", tls::Unspecified, tls::Unspecified,
       {"DES-CBC3-SHA", "AES128-SHA", "ECDHE-RSA-DES-CBC3-SHA"},
       "TLSv1.2-TLSv1.3 | AES128-SHA ECDHE-RSA-DES-CBC3-SHA DES-CBC3-SHA"},
      {"SHA256 CBC and RC4 come last", tls::Unspecified, tls::Unspecified,
       {"RC4-SHA", "AES128-SHA256", "ECDHE-ECDSA-RC4-SHA", "ECDHE-RSA-AES128-SHA256", "AES128-GCM-SHA256"},
       "TLSv1.2-TLSv1.3 | AES128-GCM-SHA256 ECDHE-RSA-AES128-SHA256 AES128-SHA256 ECDHE-ECDSA-RC4-SHA RC4-SHA"},
      {"named twice stands once", tls::TLSv12, tls::TLSv12, {"AES128-SHA", "AES128-SHA"},
       "TLSv1.2-TLSv1.2 | AES128-SHA"},
      {"TLS 1.3 suites are always on and listed nowhere", tls::Unspecified, tls::Unspecified,
       {"TLS_AES_128_GCM_SHA256", "AES128-SHA"}, "TLSv1.2-TLSv1.3 | AES128-SHA"},
      {"only TLS 1.3 suites named: only TLS 1.3", tls::Unspecified, tls::Unspecified,
       {"TLS_AES_256_GCM_SHA384"}, "TLSv1.3-TLSv1.3 | "},
      {"only TLS 1.3 suites named with old versions", tls::TLSv10, tls::TLSv13,
       {"TLS_AES_256_GCM_SHA384"}, "TLSv1.3-TLSv1.3 | "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig conf = NewServerConfig();
    conf.MinTLSVersion = c.min;
    conf.MaxTLSVersion = c.max;
    // An empty list of names gives an empty list of codes, which counts as no suites configured.
    conf.TLSCipherSuites = codesOf(c.suites);
    TLSConfig got = conf.GetTLSConfig();
    std::string text = tls::String(got.MinVersion) + "-" + tls::String(got.MaxVersion) +
                       (got.AllowLegacySecurityLevel ? " legacy" : "") + " | " + suiteNames(got.CipherSuites);
    EXPECT_EQ(text, c.want);
    // The key-exchange groups stay the same whatever versions and suites are configured.
    EXPECT_EQ(got.Groups, (std::vector<std::string>{"X25519", "P-256", "P-384", "P-521"}));
  }
}

}  // namespace
}  // namespace lumora::config
