// The WebSocket-to-TCP proxy under the base URL's "proxy" path.
#pragma once

#include <chrono>

#include "server/handler.hpp"

namespace lumora::io {
class Logger;
}
namespace lumora::config {
struct ServerConfig;
class IStateManager;
}  // namespace lumora::config

namespace lumora::server {

// clientPingTimeout: an empty ping goes to the browser after this much silence from the cluster.
Handler ProxyHandler(io::Logger& log, config::IStateManager& state, const config::ServerConfig& conf,
                     std::chrono::seconds clientPingTimeout);

}  // namespace lumora::server
