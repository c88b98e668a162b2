// The WebSocket proxy; answers 501 until the relay is written.
#include "server/proxy.hpp"

#include "server/http/message.hpp"
#include "server/reply.hpp"

namespace lumora::server {

Handler ProxyHandler(io::Logger& log, config::IStateManager& state, const config::ServerConfig& conf,
                     std::chrono::seconds clientPingTimeout) {
  (void)log, (void)state, (void)conf, (void)clientPingTimeout;
  return [](Request&) -> boost::asio::awaitable<Response> { co_return TextError(501, "501 not implemented"); };
}

}  // namespace lumora::server
