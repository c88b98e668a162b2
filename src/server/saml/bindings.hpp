// The two SAML bindings (SAML 2.0 Bindings, 3.4 and 3.5) that carry an authentication request.
#pragma once

#include <string>

#include "util/error.hpp"

namespace lumora::server::saml {

// HTTP-Redirect: the location with "SAMLRequest" (raw DEFLATE, base64) and "RelayState" added to its
// query; a query the location already has is kept.
Result<std::string> RedirectBindingURL(const std::string& location, const std::string& requestXML,
                                       const std::string& relayState);

// HTTP-POST: a page that posts "SAMLRequest" (base64) and "RelayState" to the location by itself.
struct PostBindingPage {
  std::string HTML;
  std::string ContentSecurityPolicy;  // the value of the "Content-Security-Policy" header
};
PostBindingPage MakePostBindingPage(const std::string& location, const std::string& requestXML,
                                    const std::string& relayState);

}  // namespace lumora::server::saml
