// The access log: one Common Log Format line per request, written when the answer (or, for a
// connection taken over by the WebSocket proxy, the relay) has ended.
#pragma once

#include <chrono>
#include <string>

#include "server/handler.hpp"

namespace lumora::io {
class LoggerWriter;
}

namespace lumora::server {

Handler WithAccessLog(Handler next, io::LoggerWriter& log);

// The line for one request (exposed for tests).
std::string AccessLogLine(const Request& req, std::chrono::system_clock::time_point arrived, int status,
                          std::size_t size);
// The request URI with a connection token in the "id" query parameter replaced by "REDACTED".
std::string RedactTarget(std::string_view target);

}  // namespace lumora::server
