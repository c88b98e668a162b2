// The JSON API under the base URL's "api" path: liveness, metrics, the cluster list, SAML sign-on
// and the Kerberos probe.
#pragma once

#include <string>

#include "server/handler.hpp"
#include "server/saml/metadata_fetch.hpp"

namespace lumora::io {
class Logger;
}
namespace lumora::config {
struct ServerConfig;
class IStateManager;
}  // namespace lumora::config

namespace lumora::server {

class StaticBox;
class SAMLRequests;

// A cluster record is a few hundred bytes; larger bodies are refused with 413.
inline constexpr std::size_t maxAPIBodyBytes = 1 << 20;

// What tests and benchmarks may replace; the defaults are the running server's.
struct APIOptions {
  const StaticBox* box = nullptr;        // GetStaticBox()
  SAMLRequests* pending = nullptr;       // samlRequests()
  int samlKeyBits = 4096;
  saml::FetchLimits samlFetch;
};

// rootPath: the base URL followed by "api". AllowClusterMutations is read once, here.
Handler APIHandler(std::string rootPath, io::Logger& log, config::IStateManager& state,
                   const config::ServerConfig& conf);
Handler APIHandler(std::string rootPath, io::Logger& log, config::IStateManager& state,
                   const config::ServerConfig& conf, const APIOptions& opts);

// Whether a request that changes the cluster list may do so: no "Origin" (not a browser's
// cross-site request), or an origin equal to the request's own host (either scheme), or one of
// allowedOrigins. Compared without regard to case.
bool MutationOriginAllowed(std::string_view origin, std::string_view host,
                           const std::vector<std::string>& allowedOrigins);

}  // namespace lumora::server
