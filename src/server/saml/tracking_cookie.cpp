/*
 * TrackingJWT builds a JSON Web Token from the claims by joining the base64url JSON header and
 * payload with a dot and signing that text with SignRS256 under the sign-on's key.
 * TrackingSetCookie then wraps the token in a Set-Cookie value named after the relay state. Both
 * use trackingCookieMaxAge, so the token's expiry and the cookie's lifetime agree.
 */
#include "server/saml/tracking_cookie.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "server/saml/encoding.hpp"

namespace lumora::server::saml {

Result<std::string> TrackingJWT(const RSAKey& key, const TrackingClaims& claims) {
  using namespace std::chrono;
  // Counts whole seconds since the epoch: with Now at 1000 s, the token gets iat and nbf 1000 and
  // exp 1090.
  const auto now = duration_cast<seconds>(claims.Now.time_since_epoch()).count();
  const boost::json::object header{{"alg", "RS256"}, {"typ", "JWT"}};
  const boost::json::object payload{
      {"aud", claims.RootURL},
      {"exp", now + trackingCookieMaxAge.count()},
      {"iat", now},
      {"iss", claims.RootURL},
      {"nbf", now},
      {"sub", claims.RelayState},
      {"id", claims.RequestID},
      {"uri", claims.URI},
  };
  const std::string signingInput =
      Base64URLEncode(boost::json::serialize(header)) + "." + Base64URLEncode(boost::json::serialize(payload));
  auto sig = SignRS256(key, signingInput);
  if (!sig) return sig.error().Wrap("could not sign the tracking cookie");
  // The signature is base64url-encoded and appended after a second dot, which gives the three-part
  // compact form.
  return signingInput + "." + Base64URLEncode(*sig);
}

std::string TrackingSetCookie(const std::string& relayState, const std::string& jwt, const std::string& path,
                              bool secure) {
  std::string cookie = "saml_" + relayState + "=" + jwt + "; Path=" + path +
                       "; Max-Age=" + std::to_string(trackingCookieMaxAge.count()) + "; HttpOnly";
  // Without secure, the browser also sends the cookie over plain HTTP.
  if (secure) cookie += "; Secure";
  return cookie;
}

}  // namespace lumora::server::saml
