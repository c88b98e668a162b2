// The replies every handler builds: plain-text errors and compact JSON.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "server/http/message.hpp"

namespace lumora::server {

// A plain-text error: the status, "text/plain; charset=utf-8", "nosniff", and message + "\n".
Response TextError(int status, std::string_view message);
// Compact JSON followed by a line feed, "Content-Type" "text/json".
Response JsonReply(const boost::json::value& body, int status = 200);
// The same for a body serialised already (without the trailing line feed).
Response JsonTextReply(std::string serialized, int status = 200);

}  // namespace lumora::server
