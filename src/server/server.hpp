// ServeForever: the web server's whole life, from the route tree to the graceful shutdown.
#pragma once

#include "util/error.hpp"

namespace lumora::io {
class LoggerWriter;
}
namespace lumora::config {
struct ServerConfig;
class IStateManager;
}  // namespace lumora::config

namespace lumora::server {

// Serves until the first SIGINT (graceful shutdown; a second SIGINT cuts it short) or a serving
// error. A listener error (address in use, unparsable host) is given back at once.
Result<void> ServeForever(io::LoggerWriter& log, const config::ServerConfig& conf, config::IStateManager& state);

}  // namespace lumora::server
