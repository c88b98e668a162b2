/*
 * Draws bytes from OpenSSL's RAND_bytes and shapes them into a sign-on's identifiers: a version-4
 * UUID, a base64url relay state and a hex request ID. All of them go through SecureRandomBytes, so
 * a failing source stops the process rather than giving a weak value.
 */
#include "server/saml/secure_random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "server/saml/encoding.hpp"

namespace lumora::server::saml {

std::vector<unsigned char> SecureRandomBytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  // A request for zero bytes skips the call and returns an empty vector.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    // Identifiers and relay states must not be guessable; there is no safe way to go on.
    std::fprintf(stderr, "fatal: the secure random source failed: %s\n",
                 ERR_error_string(ERR_get_error(), nullptr));
    std::abort();
  }
  return out;
}

std::string NewUUIDv4() {
  auto b = SecureRandomBytes(16);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10
  // The 16 bytes give 32 hex digits, which are cut 8-4-4-4-12 and joined by four dashes.
  const std::string hex = HexEncode({reinterpret_cast<const char*>(b.data()), b.size()});
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20, 12);
}

std::string NewRelayState() {
  // 42 is a multiple of 3, so the base64url text needs no padding.
  const auto b = SecureRandomBytes(42);
  return Base64URLEncode({reinterpret_cast<const char*>(b.data()), b.size()});
}

std::string NewRequestID() {
  const auto b = SecureRandomBytes(20);
  return "id-" + HexEncode({reinterpret_cast<const char*>(b.data()), b.size()});
}

}  // namespace lumora::server::saml
