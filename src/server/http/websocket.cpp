// WebSocket upgrade; not available yet.
#include "server/http/websocket.hpp"

namespace lumora::server::http {

boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> AcceptWebSocket(boost::beast::tcp_stream stream,
                                                                           const BeastRequest& req) {
  (void)stream, (void)req;
  co_return Error::New("WebSocket upgrade is not available");
}

boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> AcceptWebSocket(
    boost::asio::ssl::stream<boost::beast::tcp_stream> stream, const BeastRequest& req) {
  (void)stream, (void)req;
  co_return Error::New("WebSocket upgrade is not available");
}

}  // namespace lumora::server::http
