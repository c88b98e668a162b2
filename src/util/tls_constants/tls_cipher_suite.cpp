/*
 * Keeps one table of accepted suite names with their IANA code points and one order of preference,
 * and answers lookups over them by linear scan. Configuration names become code points through
 * ParseTLSCipherSuites and CipherSuiteByName. The TLS layer turns code points back into OpenSSL
 * names with OpenSSLCipherName and takes its ordering from CipherSuitePreference. Neither table
 * changes at run time.
 */
#include "util/tls_constants/tls_cipher_suite.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace lumora::util::tls {

namespace {

// Each name and each code appears once here, so lookups that stop at the first match are
// one-to-one in both directions. The declared size must equal the number of entries.
constexpr std::array<NamedCipherSuite, 25> names = {{
    {"RC4-SHA", 0x0005},
    {"DES-CBC3-SHA", 0x000A},
    {"AES128-SHA", 0x002F},
    {"AES256-SHA", 0x0035},
    {"AES128-SHA256", 0x003C},
    {"AES128-GCM-SHA256", 0x009C},
    {"AES256-GCM-SHA384", 0x009D},
    {"ECDHE-ECDSA-RC4-SHA", 0xC007},
    {"ECDHE-ECDSA-AES128-SHA", 0xC009},
    {"ECDHE-ECDSA-AES256-SHA", 0xC00A},
    {"ECDHE-RSA-RC4-SHA", 0xC011},
    {"ECDHE-RSA-DES-CBC3-SHA", 0xC012},
    {"ECDHE-RSA-AES128-SHA", 0xC013},
    {"ECDHE-RSA-AES256-SHA", 0xC014},
    {"ECDHE-ECDSA-AES128-SHA256", 0xC023},
    {"ECDHE-RSA-AES128-SHA256", 0xC027},
    {"ECDHE-RSA-AES128-GCM-SHA256", 0xC02F},
    {"ECDHE-ECDSA-AES128-GCM-SHA256", 0xC02B},
    {"ECDHE-RSA-AES256-GCM-SHA384", 0xC030},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", 0xC02C},
    {"ECDHE-RSA-CHACHA20-POLY1305-OLD", 0xCCA8},
    {"ECDHE-ECDSA-CHACHA20-POLY1305-OLD", 0xCCA9},
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
}};

// The first 14 entries are the default set counted by DefaultCipherSuiteCount. GCM comes ahead of
// ChaCha20 and CBC, and in each pair the ECDSA suite comes ahead of the RSA one, for example
// 0xC02B before 0xC02F.
constexpr std::array<CipherSuite, 22> preference = {
    0xC02B, 0xC02F,  // ECDHE AES-128-GCM
    0xC02C, 0xC030,  // ECDHE AES-256-GCM
    0xCCA9, 0xCCA8,  // ECDHE ChaCha20-Poly1305
    0xC009, 0xC013,  // ECDHE AES-128-CBC-SHA
    0xC00A, 0xC014,  // ECDHE AES-256-CBC-SHA
    0x009C, 0x009D,  // RSA AES-GCM
    0x002F, 0x0035,  // RSA AES-CBC-SHA
    // Enabled only when the configuration names them.
    0xC012, 0x000A,                  // 3DES: 64-bit blocks (Sweet32)
    0xC023, 0xC027, 0x003C,          // AES-128-CBC-SHA256
    0xC007, 0xC011, 0x0005,          // RC4
};

}  // namespace

std::span<const NamedCipherSuite> OpenSSLToIANA() { return names; }

std::optional<CipherSuite> CipherSuiteByName(std::string_view name) {
  for (const auto& n : names) {
    if (n.Name == name) return n.Code;
  }
  return std::nullopt;
}

// The three TLS 1.3 code points are contiguous, so one range test covers them.
bool IsTLS13CipherSuite(CipherSuite code) { return code >= 0x1301 && code <= 0x1303; }

std::span<const CipherSuite> CipherSuitePreference() { return preference; }

std::optional<std::string> OpenSSLCipherName(CipherSuite code) {
  // OpenSSL names the standard ChaCha20-Poly1305 suites without the "-OLD" of our table.
  if (code == 0xCCA8) return "ECDHE-RSA-CHACHA20-POLY1305";
  if (code == 0xCCA9) return "ECDHE-ECDSA-CHACHA20-POLY1305";
  for (const auto& n : names) {
    if (n.Code == code) return std::string(n.Name);
  }
  return std::nullopt;
}

Result<std::vector<CipherSuite>> ParseTLSCipherSuites(const std::vector<std::string>& given, TLSVersion minVersion,
                                                      TLSVersion maxVersion) {
  // Only a range of TLS 1.3 alone is refused; a range reaching down to 1.2 accepts the list, and
  // maxVersion plays no other part. {"AES128-SHA", "AES128-SHA"} gives {0x002F, 0x002F}.
  if (minVersion == TLSv13 && maxVersion == TLSv13) {
    return Error::New("TLS cipher suite cannot be specified for TLSv1.3");
  }
  std::vector<CipherSuite> out;
  out.reserve(given.size());
  for (const auto& name : given) {
    auto code = CipherSuiteByName(name);
    if (!code) return Error::New(fmt::format("Unsupported TLS cipher suite: {}", name));
    out.push_back(*code);
  }
  return out;
}

}  // namespace lumora::util::tls
