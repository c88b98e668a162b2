/*
 * NewServiceProvider fetches and parses the identity provider's metadata and packs it with the
 * root URL and key, and StartFlow then reads that value for each sign-on start. StartFlow picks
 * the SSO endpoint, makes a fresh request ID and relay state, and builds the authentication
 * request and a signed tracking cookie. It answers by the endpoint's binding, with a 302 redirect
 * or a self-posting page. Any failure returns an error and no partial answer.
 */
#include "server/saml/service_provider.hpp"

#include "server/saml/authn_request.hpp"
#include "server/saml/bindings.hpp"
#include "server/saml/secure_random.hpp"
#include "server/saml/tracking_cookie.hpp"

namespace lumora::server::saml {

Result<ServiceProvider> NewServiceProvider(std::string rootURL, RSAKey key, const std::string& idpMetadataURL,
                                           const FetchLimits& limits) {
  auto body = FetchMetadata(idpMetadataURL, limits);
  // A fetch or parse failure comes back unchanged, before any ServiceProvider is built.
  if (!body) return body.error();
  auto idp = ParseIdPMetadata(*body);
  if (!idp) return idp.error();
  ServiceProvider sp;
  // Copied before the move on the next line, so both fields end up holding the root URL.
  sp.MetadataURL = rootURL;
  sp.RootURL = std::move(rootURL);
  sp.Key = std::move(key);
  sp.IdP = std::move(*idp);
  return sp;
}

Result<FlowStart> StartFlow(const ServiceProvider& sp, const FlowOptions& opts) {
  const SSOService* service = ChooseSSOService(sp.IdP);
  if (!service) return Error::New("the identity provider offers neither the HTTP-Redirect nor the HTTP-POST binding");

  FlowStart start;
  // Both are made first because the request XML, the signed token and the cookie's name all carry
  // them.
  start.RequestID = NewRequestID();
  start.RelayState = NewRelayState();
  const std::string xml = AuthnRequestXML({.ID = start.RequestID,
                                           .IssueInstant = opts.Now,
                                           .Destination = service->Location,
                                           .AssertionConsumerServiceURL = sp.ACSURL,
                                           .Issuer = sp.MetadataURL});

  auto jwt = TrackingJWT(sp.Key, {.RelayState = start.RelayState,
                                  .RequestID = start.RequestID,
                                  .URI = opts.RequestURI,
                                  .RootURL = sp.RootURL,
                                  .Now = opts.Now});
  if (!jwt) return jwt.error();
  start.SetCookie = TrackingSetCookie(start.RelayState, *jwt, opts.CookiePath, opts.SecureCookie);

  // Any other binding that ChooseSSOService returns gets the POST page.
  if (service->Binding == HTTPRedirectBinding) {
    auto location = RedirectBindingURL(service->Location, xml, start.RelayState);
    if (!location) return location.error();
    start.Status = 302;
    start.Location = std::move(*location);
    return start;
  }
  PostBindingPage page = MakePostBindingPage(service->Location, xml, start.RelayState);
  start.Status = 200;
  start.ContentType = "text/html";
  start.ContentSecurityPolicy = std::move(page.ContentSecurityPolicy);
  start.Body = std::move(page.HTML);
  return start;
}

}  // namespace lumora::server::saml
