// ServeForever: not serving yet.
#include "server/server.hpp"

namespace lumora::server {

Result<void> ServeForever(io::LoggerWriter& log, const config::ServerConfig& conf, config::IStateManager& state) {
  (void)log, (void)conf, (void)state;
  return Error::New("the web server is not available yet");
}

}  // namespace lumora::server
