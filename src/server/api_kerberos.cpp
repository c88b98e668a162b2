/*
 * Pulls the token out of a Negotiate Authorization header and echoes it back, or challenges with
 * 401 when there is none.
 */
#include "server/api_kerberos.hpp"

#include "server/http/message.hpp"
#include "server/mime.hpp"
#include "server/reply.hpp"

namespace lumora::server {

std::optional<std::string> NegotiateToken(std::string_view authorization) {
  // RFC 7230 3.2.4: a field value without its surrounding blanks.
  constexpr std::string_view blanks = " \t";
  const auto first = authorization.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  // Example: "  Negotiate abc \t" trims to "Negotiate abc", which splits at the first space into
  // "Negotiate" and "abc".
  authorization = authorization.substr(first, authorization.find_last_not_of(blanks) - first + 1);
  const auto space = authorization.find(' ');
  // The scheme match is case-sensitive and needs a space, not a tab, so "negotiate abc" gives
  // nothing.
  if (space == std::string_view::npos || authorization.substr(0, space) != "Negotiate") return std::nullopt;
  return std::string(authorization.substr(space + 1));  // may itself begin with a blank
}

boost::asio::awaitable<Response> kerberosAuthenticate(Request& req) {
  if (auto token = NegotiateToken(req.Headers.Value("Authorization"))) {
    Response res;
    res.Status = 200;
    // The Content-Type is sniffed from the token bytes themselves.
    res.Headers.Set("Content-Type", DetectContentType(*token));
    res.Body = std::move(*token);
    co_return res;
  }
  Response res = TextError(401, "Unauthorised.\n");
  res.Headers.Set("WWW-Authenticate", "Negotiate");
  co_return res;
}

}  // namespace lumora::server
