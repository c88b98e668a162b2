// The WebSocket of a plain TCP connection, framed by us: reads as large as the socket offers, frames
// unmasked where they lie, and their payloads handed out without a copy.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "server/http/websocket.hpp"

namespace lumora::server::http {

// Takes the connection after our 101 was written; the socket is switched to non-blocking.
Result<std::unique_ptr<WebSocket>> NewTcpWebSocket(boost::asio::ip::tcp::socket socket);

}  // namespace lumora::server::http
