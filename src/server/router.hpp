// Router: the route tree under the base URL B: B+"api" (metrics layers around the API), B+"proxy"
// (exact), B+"dist" (packed files), then the index page for everything else under B.
#pragma once

#include <functional>

#include "server/handler.hpp"

namespace lumora::io {
class Logger;
}
namespace lumora::config {
struct ServerConfig;
class IStateManager;
}  // namespace lumora::config

namespace lumora::server {

class StaticBox;

struct RouterResult {
  Handler handler;
  // Takes the request counter out of the metrics registry again, so a second tree can be built.
  std::function<void()> clean;
};

RouterResult Router(io::Logger& log, config::IStateManager& state, const config::ServerConfig& conf,
                    const StaticBox& box);

}  // namespace lumora::server
