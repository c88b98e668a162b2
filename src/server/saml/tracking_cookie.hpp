// The cookie that marks a started sign-on in the browser: "saml_" + relay state, holding an RS256
// JSON Web Token (RFC 7519) signed with the sign-on's key. This server never reads it back.
#pragma once

#include <chrono>
#include <string>

#include "server/saml/rsa_key.hpp"
#include "util/error.hpp"

namespace lumora::server::saml {

inline constexpr std::chrono::seconds trackingCookieMaxAge{90};

struct TrackingClaims {
  std::string RelayState;
  std::string RequestID;
  std::string URI;      // the start request's URI
  std::string RootURL;  // audience and issuer
  std::chrono::system_clock::time_point Now;
};

Result<std::string> TrackingJWT(const RSAKey& key, const TrackingClaims& claims);

// The "Set-Cookie" header value: name, token, Path, Max-Age, HttpOnly and, when secure, Secure.
std::string TrackingSetCookie(const std::string& relayState, const std::string& jwt, const std::string& path,
                              bool secure);

}  // namespace lumora::server::saml
