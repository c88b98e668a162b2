// The service-provider side of one SAML sign-on: the identity provider's metadata, the key made for
// this sign-on, and the start of the flow (authentication request, binding, tracking cookie).
#pragma once

#include <chrono>
#include <string>

#include "server/saml/idp_metadata.hpp"
#include "server/saml/metadata_fetch.hpp"
#include "server/saml/rsa_key.hpp"
#include "util/error.hpp"

namespace lumora::server::saml {

struct ServiceProvider {
  std::string RootURL;      // the cluster's assertion audience
  RSAKey Key;               // made for this sign-on alone
  std::string MetadataURL;  // names the service provider (entity id and issuer)
  std::string ACSURL;       // where the identity provider posts its response
  IdPMetadata IdP;
};

// Fetches and reads the identity provider's metadata. Blocks: call it off the network threads.
Result<ServiceProvider> NewServiceProvider(std::string rootURL, RSAKey key, const std::string& idpMetadataURL,
                                           const FetchLimits& limits = {});

// What starting the flow answers the browser with.
struct FlowStart {
  int Status = 0;                     // 302 (HTTP-Redirect) or 200 (HTTP-POST page)
  std::string Location;               // 302 only
  std::string ContentType;            // 200 only: "text/html"
  std::string ContentSecurityPolicy;  // 200 only
  std::string Body;                   // 200 only: the self-posting page
  std::string SetCookie;              // the tracking cookie
  std::string RelayState;
  std::string RequestID;
};

struct FlowOptions {
  std::string RequestURI;  // the start request's URI, kept in the tracking cookie
  std::string CookiePath;  // the ACS URL's path
  bool SecureCookie = false;
  std::chrono::system_clock::time_point Now = std::chrono::system_clock::now();
};

Result<FlowStart> StartFlow(const ServiceProvider& sp, const FlowOptions& opts);

}  // namespace lumora::server::saml
