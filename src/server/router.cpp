// Building the route tree.
#include "server/router.hpp"

#include <chrono>
#include <map>
#include <memory>

#include "config/server.hpp"
#include "server/api.hpp"
#include "server/index.hpp"
#include "server/metrics.hpp"
#include "server/proxy.hpp"
#include "server/route_tree.hpp"
#include "server/static.hpp"

namespace lumora::server {

namespace {
constexpr std::chrono::seconds clientPingTimeout{30};
}

RouterResult Router(io::Logger& log, config::IStateManager& state, const config::ServerConfig& conf,
                    const StaticBox& box) {
  // Registers the request counter now; the returned callback, handed out as clean, undoes that
  // registration.
  auto clean = RegisterRequestsTotal();
  const std::string& b = conf.BaseURL;
  auto tree = std::make_shared<RouteTree>();
  Handler api = APIHandler(b + "api", log, state, conf);
  // The counter layer wraps the duration layer, which wraps the API handler.
  tree->Prefix(b + "api", httpCounterPromMiddleware(httpDurationPromMiddleware(std::move(api))));
  tree->Path(b + "proxy", ProxyHandler(log, state, conf, clientPingTimeout));
  tree->Prefix(b + "dist", StaticHandler(b + "dist/", box));
  // Example: base "/ui/" gives "/ui", so the index prefix also takes "/ui" itself, while a base of
  // "/" stays "/". Because it is added last, the index only gets paths that the earlier routes
  // left.
  std::string withoutLastSlash = (b.size() > 1 && b.back() == '/') ? b.substr(0, b.size() - 1) : b;
  tree->Prefix(withoutLastSlash, IndexHandler(conf, {}, box));
  return {ToHandler(std::move(tree)), std::move(clean)};
}

}  // namespace lumora::server
