// The bytes of an HTTP/1.x response head, written by us rather than Beast's serializer: one string
// that goes out with the body in a single gathered write.
#pragma once

#include <string>
#include <string_view>

#include "server/http/message.hpp"

namespace lumora::server::http {

struct ResponseFraming {
  std::string head;            // status line, fields, blank line; for chunked also the chunk-size line
  std::string_view trailer;    // what follows the body ("\r\n0\r\n\r\n" when chunked)
  bool sendBody = false;       // false for HEAD, 1xx, 204 and 304
  bool keepAlive = false;      // may be false even when asked, if the body can only end with the close
};

// Decides the framing (Content-Length, chunked, or read-until-close for HTTP/1.0) and writes the
// head. res must already carry its final headers; date, when not empty, goes first as "Date".
// version is 10 or 11. Header values have CR and LF turned into spaces and fields with invalid
// names are dropped, so no handler can split a response.
ResponseFraming BuildResponseHead(const Response& res, std::string_view body, std::string_view date,
                                  bool headRequest, bool keepAlive, unsigned version);

}  // namespace lumora::server::http
