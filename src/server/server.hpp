// ServeForever: the web server's whole life, from the route tree to the graceful shutdown.
#pragma once

#include <functional>

#include "util/error.hpp"

namespace lumora::io {
class LoggerWriter;
}
namespace lumora::config {
struct ServerConfig;
class IStateManager;
}  // namespace lumora::config

namespace lumora::server {

class StaticBox;

// Serves until the first SIGINT (graceful shutdown; a second SIGINT cuts it short) or a serving
// error. A listener error (address in use, unparsable host) is given back at once.
Result<void> ServeForever(io::LoggerWriter& log, const config::ServerConfig& conf, config::IStateManager& state);

// For tests: another packed-file set, and the port once the listener is open.
struct ServeHooks {
  const StaticBox* box = nullptr;
  std::function<void(unsigned short port)> listening;
  bool unregisterMetricsOnExit = false;  // so that the next test can build its own route tree
};
Result<void> ServeWithHooks(io::LoggerWriter& log, const config::ServerConfig& conf, config::IStateManager& state,
                            const ServeHooks& hooks);

}  // namespace lumora::server
