// The cross-origin layer: answers preflights itself and adds the CORS headers to other answers,
// for the origins the configuration lists only.
#pragma once

#include <string>
#include <vector>

#include "server/handler.hpp"

namespace lumora::server {

// allowedOrigins: exact origins ("https://app.example:8443"), compared without regard to letter
// case; "*" admits every origin. Empty: no origin gets any "Access-Control-Allow-*" header.
Handler WithCors(Handler next, std::vector<std::string> allowedOrigins);

// "content-type, x-requested-with" -> {"Content-Type", "X-Requested-With"}.
std::vector<std::string> ParseHeaderList(std::string_view headerList);

}  // namespace lumora::server
