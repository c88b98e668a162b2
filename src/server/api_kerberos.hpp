// The Negotiate (RFC 4559) probe: challenges a request without a token, hands a token back.
// It authenticates nothing, keeps nothing and logs nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/handler.hpp"

namespace lumora::server {

// The token of an "Authorization" field value of the form "Negotiate <token>", else nothing.
std::optional<std::string> NegotiateToken(std::string_view authorization);

// 200 with the token as the body, or 401 "Unauthorised." with "WWW-Authenticate: Negotiate".
boost::asio::awaitable<Response> kerberosAuthenticate(Request& req);

}  // namespace lumora::server
