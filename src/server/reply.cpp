// Reply builders shared by the handlers.
#include "server/reply.hpp"

#include <boost/json/serialize.hpp>

namespace lumora::server {

Response TextError(int status, std::string_view message) {
  Response res;
  res.Status = status;
  res.Headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.Headers.Set("X-Content-Type-Options", "nosniff");
  // Room for the message and its line feed, so the two appends below allocate at most once.
  res.Body.reserve(message.size() + 1);
  res.Body.append(message);
  res.Body.push_back('\n');
  return res;
}

Response JsonReply(const boost::json::value& body, int status) {
  // Serialises compactly and passes the text on, so both JSON builders set the same header and
  // trailing line feed.
  return JsonTextReply(boost::json::serialize(body), status);
}

Response JsonTextReply(std::string serialized, int status) {
  Response res;
  res.Status = status;
  res.Headers.Set("Content-Type", "text/json");
  // The caller's string is moved in rather than copied, and the line feed is added after it.
  res.Body = std::move(serialized);
  res.Body.push_back('\n');
  return res;
}

}  // namespace lumora::server
