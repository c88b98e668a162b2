// The server side of a WebSocket (RFC 6455) after an HTTP/1.1 upgrade.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>

#include "util/error.hpp"

namespace lumora::server::http {

class WebSocket {
 public:
  virtual ~WebSocket() = default;
};

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Performs the upgrade (writes the 101) on the stream and gives the WebSocket.
boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> AcceptWebSocket(boost::beast::tcp_stream stream,
                                                                           const BeastRequest& req);
boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> AcceptWebSocket(
    boost::asio::ssl::stream<boost::beast::tcp_stream> stream, const BeastRequest& req);

}  // namespace lumora::server::http
