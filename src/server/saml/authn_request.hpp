// The SAML 2.0 "samlp:AuthnRequest" that a sign-on sends to the identity provider (unsigned).
#pragma once

#include <chrono>
#include <string>

namespace lumora::server::saml {

struct AuthnRequest {
  std::string ID;  // "id-" and 40 hex digits
  std::chrono::system_clock::time_point IssueInstant;
  std::string Destination;                   // the chosen single sign-on location
  std::string AssertionConsumerServiceURL;   // where the identity provider posts its response
  std::string Issuer;                        // the service provider's metadata URL
};

// ISO 8601 in UTC with up to three fraction digits (trailing zeros dropped), e.g. 2026-01-02T03:04:05.12Z
std::string FormatIssueInstant(std::chrono::system_clock::time_point t);

std::string AuthnRequestXML(const AuthnRequest& req);

}  // namespace lumora::server::saml
