// What the sign-on needs from an identity provider's SAML metadata: its single sign-on services.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace lumora::server::saml {

inline constexpr std::string_view HTTPRedirectBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
inline constexpr std::string_view HTTPPostBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";

struct SSOService {
  std::string Binding;
  std::string Location;
};

struct IdPMetadata {
  std::string EntityID;
  std::vector<SSOService> SingleSignOnServices;  // in document order
};

// Reads an "EntityDescriptor", or the first entity of an "EntitiesDescriptor" that has an
// "IDPSSODescriptor". Documents with a DTD are refused; entities are never expanded.
Result<IdPMetadata> ParseIdPMetadata(std::string_view xml);

// The first service with the HTTP-Redirect binding, else the first with HTTP-POST; null if neither.
const SSOService* ChooseSSOService(const IdPMetadata& idp);

}  // namespace lumora::server::saml
