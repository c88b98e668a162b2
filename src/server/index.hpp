// IndexHandler: the one HTML page every other path under the base URL returns, rendered once from
// the packed template "index-lumora.html" with the server's settings.
#pragma once

#include <map>
#include <string>

#include "server/handler.hpp"
#include "util/error.hpp"

namespace lumora::config {
struct ServerConfig;
}

namespace lumora::server {

class StaticBox;

// The page for these settings and page parameters; an error when the template does not parse or
// render.
Result<std::string> RenderIndex(const config::ServerConfig& conf, const std::map<std::string, std::string>& globalParams,
                                const StaticBox& box);

// Renders now (a failure is fatal: the process cannot serve its interface) and answers every
// request with the page.
Handler IndexHandler(const config::ServerConfig& conf, const std::map<std::string, std::string>& globalParams,
                     const StaticBox& box);

}  // namespace lumora::server
