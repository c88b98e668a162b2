/*
 * Builds the JSON API's router and the handlers behind it. APIHandler fills a route table in a
 * fixed order and binds the handlers to the logger, state manager and config by reference, so
 * those must outlive the returned Handler. The create and delete routes exist only when
 * AllowClusterMutations is set. Both first pass refuseCrossOrigin, then change the list inside one
 * state-manager Transaction, whose lambda gets the current list by value and returns the new one
 * or an Error. The two SAML routes share one SAMLDeps built from the options or the process
 * defaults.
 */
#include "server/api.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config/cluster_info.hpp"
#include "config/server.hpp"
#include "config/state_manager.hpp"
#include "io/logger.hpp"
#include "server/api_kerberos.hpp"
#include "server/api_saml.hpp"
#include "server/http/message.hpp"
#include "server/metrics.hpp"
#include "server/reply.hpp"
#include "server/route_tree.hpp"
#include "server/saml/secure_random.hpp"
#include "server/static.hpp"

namespace lumora::server {
namespace asio = boost::asio;

namespace {

// Sentinel returned from the delete transaction; deleteClusterHandler matches it with Is so that
// an absent id becomes 404 instead of a generic failure.
const Error errClusterNotFound = Error::New("Cluster not found");

Response writeSuccess(std::string json) { return JsonTextReply(std::move(json)); }

asio::awaitable<Response> pingHandler(Request&) { co_return writeSuccess("{\"success\":true}"); }

asio::awaitable<Response> listClustersHandler(Request&, config::IStateManager& state) {
  co_return writeSuccess("{\"clusters\":" + config::ToJSON(state.Read()) + "}");
}

// Browsers send "Origin" with every cross-site POST and DELETE; without this check any website a
// user visits could change the cluster list of a server that has no login.
std::optional<Response> refuseCrossOrigin(const Request& req, const config::ServerConfig& conf) {
  // With no Origin header there is no refusal; only a request whose Origin fails
  // MutationOriginAllowed gets 403.
  auto origin = req.Headers.Get("Origin");
  if (!origin || MutationOriginAllowed(*origin, req.Host, conf.CORSAllowedOrigins)) return std::nullopt;
  return TextError(403, "cross-origin request refused");
}

asio::awaitable<Response> createClusterHandler(Request& req, io::Logger& log, config::IStateManager& state,
                                               const config::ServerConfig& conf) {
  // The origin check comes before the size limit and before parsing, so a refused cross-site
  // request is never parsed as JSON.
  if (auto refusal = refuseCrossOrigin(req, conf)) co_return *refusal;
  if (req.Body.size() > maxAPIBodyBytes)
    co_return TextError(413, fmt::format("413 request body larger than {} bytes", maxAPIBodyBytes));
  auto decoded = config::ClusterInfoFromJSON(req.Body);
  if (!decoded) co_return TextError(400, "400 failed to parse request body: " + decoded.error().Message());
  config::ClusterInfo cluster = std::move(*decoded);
  cluster.ID = saml::NewUUIDv4();  // whatever the body said
  if (auto valid = cluster.Validate(); !valid)
    co_return TextError(400, "This cluster is not valid: " + valid.error().Message());

  // The lambda returns the list to store, or an Error that becomes done's error. A fresh UUID
  // makes a clash unlikely, but the scan still refuses a duplicate rather than storing two records
  // with one ID.
  auto done = state.Transaction([&](std::vector<config::ClusterInfo> list) -> Result<std::vector<config::ClusterInfo>> {
    for (const auto& c : list)
      if (c.ID == cluster.ID) return Error::New("Existing cluster found with id " + cluster.ID);
    list.push_back(cluster);
    return list;
  });
  if (!done) {
    // The detailed error goes only to the log; the client gets a bare 500.
    log.Logf("Failed to commit StateManager transaction: {}", done.error().Detailed());
    co_return TextError(500, "500 internal server error");
  }
  co_return writeSuccess("{\"cluster\":" + config::ToJSON(cluster) + "}");
}

asio::awaitable<Response> deleteClusterHandler(Request& req, io::Logger& log, config::IStateManager& state,
                                               const config::ServerConfig& conf) {
  if (auto refusal = refuseCrossOrigin(req, conf)) co_return *refusal;
  const std::string id = req.Var("clusterId");
  if (id.empty()) co_return TextError(400, "400 missing path variable clusterId");
  auto done = state.Transaction([&](std::vector<config::ClusterInfo> list) -> Result<std::vector<config::ClusterInfo>> {
    // erase_if returns how many records it removed, and 0 means the id was absent. The sentinel
    // then lets that case map to 404 below rather than 400.
    if (std::erase_if(list, [&](const config::ClusterInfo& c) { return c.ID == id; }) == 0) return errClusterNotFound;
    return list;
  });
  // This is tested before the general failure branch, which would otherwise answer 400 for a
  // missing id too.
  if (!done && done.error().Is(errClusterNotFound)) co_return TextError(404, "404 not found");
  if (!done) {
    log.Logf("Failed to commit StateManager transaction: {}", done.error().Detailed());
    co_return TextError(400, "400 failed to commit transaction: " + done.error().Message());
  }
  co_return writeSuccess("{\"success\":true}");
}

}  // namespace

bool MutationOriginAllowed(std::string_view origin, std::string_view host,
                           const std::vector<std::string>& allowedOrigins) {
  auto eq = [](std::string_view a, std::string_view b) { return EqualFold(a, b); };
  // An empty Host skips the same-host match, leaving only the allowed list.
  if (!host.empty()) {
    for (std::string_view scheme : {"http://", "https://"}) {
      if (origin.size() == scheme.size() + host.size() && eq(origin.substr(0, scheme.size()), scheme) &&
          eq(origin.substr(scheme.size()), host))
        return true;
    }
  }
  // Each entry is compared as a whole string, so it must carry the scheme and any port exactly;
  // there is no wildcard or prefix matching.
  return std::any_of(allowedOrigins.begin(), allowedOrigins.end(),
                     [&](const std::string& allowed) { return eq(allowed, origin); });
}

Handler APIHandler(std::string rootPath, io::Logger& log, config::IStateManager& state,
                   const config::ServerConfig& conf) {
  return APIHandler(std::move(rootPath), log, state, conf, APIOptions{});
}

Handler APIHandler(std::string rootPath, io::Logger& log, config::IStateManager& state,
                   const config::ServerConfig& conf, const APIOptions& opts) {
  const std::string& R = rootPath;
  // When an option pointer is null, the box falls back to GetStaticBox() and the pending table to
  // samlRequests(). SAMLDeps holds references to them, so they must outlive the handler.
  const SAMLDeps samlDeps{.log = log,
                          .state = state,
                          .conf = conf,
                          .box = opts.box ? *opts.box : GetStaticBox(),
                          .pending = opts.pending ? *opts.pending : samlRequests(),
                          .apiRoot = R,
                          .keyBits = opts.samlKeyBits,
                          .fetch = opts.samlFetch};
  const bool mutations = conf.AllowClusterMutations;

  // In the order they are tried: the first route whose path and method match answers.
  auto routes = std::make_shared<RouteTree>();
  routes->Path(R + "/kerberos-authentication", kerberosAuthenticate);
  routes->Prefix(R + "/ping", pingHandler, {"GET"});
  routes->Prefix(R + "/metrics", MetricsHandler(), {"GET"});
  // This is registered before the "/clusters" routes, so under first-match order a DELETE carrying
  // an id is tried here first.
  if (mutations) {
    routes->Prefix(R + "/clusters/{clusterId}",
                   [&log, &state, &conf](Request& req) { return deleteClusterHandler(req, log, state, conf); },
                   {"DELETE"});
  }
  routes->Prefix(R + "/clusters", [&state](Request& req) { return listClustersHandler(req, state); }, {"GET"});
  if (mutations) {
    routes->Prefix(R + "/clusters",
                   [&log, &state, &conf](Request& req) { return createClusterHandler(req, log, state, conf); },
                   {"POST"});
  }
  routes->Prefix(R + "/saml-login", samlLoginHandler(samlDeps), {"GET"});
  routes->Prefix(R + "/saml-assert", samlAssertHandler(samlDeps), {"POST"});
  return ToHandler(std::move(routes));
}

}  // namespace lumora::server
