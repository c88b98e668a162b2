// Bytes and identifiers from the system's secure random source (OpenSSL's RAND_bytes).
// A failing source cannot be worked around: the process stops with a message.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lumora::server::saml {

std::vector<unsigned char> SecureRandomBytes(std::size_t n);

// A version-4 UUID (RFC 9562) in canonical lower-case form, 36 characters.
std::string NewUUIDv4();

// The relay state of one sign-on: 42 random bytes in base64url without padding (56 characters).
std::string NewRelayState();

// The ID of an authentication request: "id-" and 40 lower-case hex digits (20 random bytes).
std::string NewRequestID();

}  // namespace lumora::server::saml
