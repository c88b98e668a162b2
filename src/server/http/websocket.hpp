// The server side of a WebSocket (RFC 6455) after an HTTP/1.1 upgrade: a plain class over the
// plain or TLS stream, so that the proxy's relay never sees Beast's WebSocket templates.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <memory>
#include <span>

#include "server/http/websocket_frame.hpp"
#include "util/error.hpp"

namespace lumora::server::http {

// The opcodes of data messages are also the "message type" numbers of our log lines.
inline constexpr int TextMessage = OpText;
inline constexpr int BinaryMessage = OpBinary;

// RFC 6455 7.4.1 codes with a meaning for the relay.
inline constexpr int CloseNormal = 1000;
inline constexpr int CloseGoingAway = 1001;
inline constexpr int CloseNoStatus = 1005;
inline constexpr int CloseAbnormal = 1006;  // lost without a close frame
inline constexpr int CloseInternalError = 1011;

struct WebSocketRead {
  // Payload bytes of data messages in arrival order, in the WebSocket's own buffer: valid until the
  // next ReadSome. Empty when a message of another type has just begun.
  std::span<const boost::asio::const_buffer> Payload;
  int MessageType = 0;  // of the message these bytes belong to
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next bytes of data messages, as they arrive; no whole message is held. Meanwhile pings are
  // answered with pongs and a close frame is echoed, which ends the read.
  virtual boost::asio::awaitable<Result<WebSocketRead>> ReadSome() = 0;
  // One binary message in one frame.
  virtual boost::asio::awaitable<Result<void>> WriteBinary(boost::asio::const_buffer data) = 0;
  // Whether WriteBinaryFromPipe works: on a plain TCP connection, not under TLS.
  virtual bool SplicesFromPipe() const = 0;
  // One binary message of prefix followed by the next n bytes waiting in the pipe, which splice(2)
  // moves into the connection without copying them through our memory.
  virtual boost::asio::awaitable<Result<void>> WriteBinaryFromPipe(boost::asio::const_buffer prefix, int pipeReadEnd,
                                                                   std::size_t n) = 0;
  virtual boost::asio::awaitable<Result<void>> Ping() = 0;
  // Makes pending reads and waits end at once, without closing the connection.
  virtual void Cancel() = 0;
  // Closes the TCP connection at once, without a close frame; pending operations then fail.
  virtual Result<void> Close() = 0;

  // For a failed ReadSome: the close code the peer sent (CloseNoStatus for a frame without one),
  // CloseAbnormal when the connection was lost without a close frame, 0 for other failures.
  virtual int CloseCodeOf(const Error& readFailure) const = 0;
};

// CloseCodeOf for a read that failed with ec, peerCode being the code of the close frame received.
int CloseCodeOfReadError(const boost::system::error_code& ec, int peerCode);

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Performs the upgrade: writes exactly "101 Switching Protocols" with "Upgrade", "Connection" and
// "Sec-WebSocket-Accept" (no subprotocol, no compression, no message size limit) and gives the
// WebSocket. The request's handshake must have been checked already. The stream's deadlines end here.
// bufferedBytes: what the HTTP reader already holds past the request head; any is data sent before
// the 101, which refuses the upgrade as bytes still waiting on the socket do.
boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> AcceptWebSocket(boost::beast::tcp_stream stream,
                                                                           const BeastRequest& req,
                                                                           std::size_t bufferedBytes = 0);
boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> AcceptWebSocket(
    boost::asio::ssl::stream<boost::beast::tcp_stream> stream, const BeastRequest& req, std::size_t bufferedBytes = 0);

}  // namespace lumora::server::http
