// The JSON API under the base URL's "api" path.
#pragma once

#include <string>

#include "server/handler.hpp"

namespace lumora::io {
class Logger;
}
namespace lumora::config {
struct ServerConfig;
class IStateManager;
}  // namespace lumora::config

namespace lumora::server {

Handler APIHandler(std::string rootPath, io::Logger& log, config::IStateManager& state,
                   const config::ServerConfig& conf);

}  // namespace lumora::server
