// TLS cipher suites: the names the configuration accepts with their IANA code points, the order of
// preference the server enforces for TLS 1.0-1.2, and the OpenSSL names the TLS layer needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/tls_constants/tls_version.hpp"

namespace lumora::util::tls {

using CipherSuite = std::uint16_t;  // IANA TLS cipher suite registry code point

struct NamedCipherSuite {
  std::string_view Name;  // as written in the configuration, letter case included
  CipherSuite Code;
};

// The 25 names the configuration accepts. The "-OLD" ChaCha20-Poly1305 names stand for the
// standard code points 0xCCA8 and 0xCCA9.
std::span<const NamedCipherSuite> OpenSSLToIANA();

// Exact lookup, letter case included.
std::optional<CipherSuite> CipherSuiteByName(std::string_view name);

// TLS 1.3 suites are not chosen through the list of TLS 1.0-1.2 suites and are always enabled.
bool IsTLS13CipherSuite(CipherSuite code);

// TLS 1.0-1.2 suites in the server's order of preference. The first DefaultCipherSuiteCount are
// enabled when nothing is configured; the rest (3DES, AES-128-CBC-SHA256, RC4) only when named.
std::span<const CipherSuite> CipherSuitePreference();
inline constexpr std::size_t DefaultCipherSuiteCount = 14;

// The suite's OpenSSL name, for SSL_CTX_set_cipher_list (TLS 1.0-1.2) or SSL_CTX_set_ciphersuites
// (TLS 1.3); nullopt for a code point outside the table.
std::optional<std::string> OpenSSLCipherName(CipherSuite code);

// What the configuration's TLSCipherSuites list makes of the suites: the code points in the given
// order (a name given twice stands twice), or "TLS cipher suite cannot be specified for TLSv1.3"
// when only TLS 1.3 is allowed, or "Unsupported TLS cipher suite: <name>" for the first unknown name.
Result<std::vector<CipherSuite>> ParseTLSCipherSuites(const std::vector<std::string>& names, TLSVersion minVersion,
                                                      TLSVersion maxVersion);

}  // namespace lumora::util::tls
