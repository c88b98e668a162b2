// The JSON API; answers 501 until its routes are written.
#include "server/api.hpp"

#include "server/http/message.hpp"
#include "server/reply.hpp"

namespace lumora::server {

Handler APIHandler(std::string rootPath, io::Logger& log, config::IStateManager& state,
                   const config::ServerConfig& conf) {
  (void)rootPath, (void)log, (void)state, (void)conf;
  return [](Request&) -> boost::asio::awaitable<Response> { co_return TextError(501, "501 not implemented"); };
}

}  // namespace lumora::server
