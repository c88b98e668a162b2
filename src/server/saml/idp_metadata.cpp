/*
 * Reads identity provider metadata with pugixml and keeps the entity ID plus the binding and
 * location of each SingleSignOnService. Elements are recognised by local name, so any namespace
 * prefix is accepted. ParseIdPMetadata takes the root EntityDescriptor, or searches an
 * EntitiesDescriptor tree for the first entity with an IDPSSODescriptor. ChooseSSOService then
 * picks one service from the result.
 */
#include "server/saml/idp_metadata.hpp"

#include <pugixml.hpp>

namespace lumora::server::saml {
namespace {

// Metadata documents use whatever namespace prefixes they like; compare local names.
std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  // Example: "md:EntityDescriptor" gives "EntityDescriptor"; a name without a colon is returned
  // whole.
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

pugi::xml_node firstChild(const pugi::xml_node& parent, std::string_view name) {
  for (auto child : parent.children())
    if (child.type() == pugi::node_element && localName(child) == name) return child;
  // An empty node converts to false, which is what hasIdPDescriptor tests.
  return {};
}

bool hasIdPDescriptor(const pugi::xml_node& entity) { return bool(firstChild(entity, "IDPSSODescriptor")); }

// EntitiesDescriptor may nest; depth-first, document order.
pugi::xml_node firstIdPEntity(const pugi::xml_node& entities) {
  for (auto child : entities.children()) {
    if (child.type() != pugi::node_element) continue;
    if (localName(child) == "EntityDescriptor" && hasIdPDescriptor(child)) return child;
    if (localName(child) == "EntitiesDescriptor")
      if (auto found = firstIdPEntity(child)) return found;
  }
  return {};
}

}  // namespace

Result<IdPMetadata> ParseIdPMetadata(std::string_view xml) {
  pugi::xml_document doc;
  // parse_doctype keeps a DOCTYPE as a node so that it can be refused; pugixml never expands
  // entities other than the five predefined ones and character references.
  const unsigned options = (pugi::parse_default | pugi::parse_doctype) & ~pugi::parse_wconv_attribute;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  if (!parsed) return Error::New(std::string("the metadata is not XML: ") + parsed.description());
  for (auto n : doc.children())
    if (n.type() == pugi::node_doctype) return Error::New("the metadata holds a DTD, which is not accepted");

  pugi::xml_node entity = doc.document_element();
  if (localName(entity) == "EntitiesDescriptor") {
    entity = firstIdPEntity(entity);
    if (!entity) return Error::New("no entity found with IDPSSODescriptor");
  } else if (localName(entity) != "EntityDescriptor") {
    return Error::New("the metadata is neither an EntityDescriptor nor an EntitiesDescriptor");
  }

  IdPMetadata md;
  // A missing entityID attribute yields an empty string.
  md.EntityID = entity.attribute("entityID").as_string();
  // Services are collected from every IDPSSODescriptor of the entity, and elements with other
  // names are skipped.
  for (auto descriptor : entity.children()) {
    if (descriptor.type() != pugi::node_element || localName(descriptor) != "IDPSSODescriptor") continue;
    for (auto service : descriptor.children()) {
      if (service.type() != pugi::node_element || localName(service) != "SingleSignOnService") continue;
      md.SingleSignOnServices.push_back(
          {service.attribute("Binding").as_string(), service.attribute("Location").as_string()});
    }
  }
  return md;
}

// The returned pointer points into idp's vector and stays valid only while that vector is
// unchanged.
const SSOService* ChooseSSOService(const IdPMetadata& idp) {
  for (const auto& s : idp.SingleSignOnServices)
    if (s.Binding == HTTPRedirectBinding) return &s;
  for (const auto& s : idp.SingleSignOnServices)
    if (s.Binding == HTTPPostBinding) return &s;
  return nullptr;
}

}  // namespace lumora::server::saml
