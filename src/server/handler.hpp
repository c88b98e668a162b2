// The handler type every route, middleware and the HTTP sessions agree on. Light on purpose: a
// handler header includes only this; its source includes server/http/message.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace lumora::server {

struct Request;   // server/http/message.hpp
struct Response;  // server/http/message.hpp

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A layer around a handler (cross-origin, access log, metrics, compression).
using Middleware = std::function<Handler(Handler)>;

}  // namespace lumora::server
