// WsClient (ws://) and WssClient (wss://, any certificate accepted): WebSocket clients for tests, on
// Beast, with every operation bounded by a deadline. Calls block the test thread; the client runs its
// own io_context only while a call is in progress, so it can talk to a server in another thread or
// another process. Header-only: a test binary that includes it links the compiled Asio, Asio SSL and
// Beast of the server library.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumora::testing {

template <bool TLS>
class BasicWsClient {
  using Socket = boost::asio::ip::tcp::socket;
  using NextLayer = std::conditional_t<TLS, boost::asio::ssl::stream<Socket>, Socket>;

 public:
  using ErrorCode = boost::system::error_code;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Message {
    ErrorCode ec;  // set when no message came: a close, a lost connection, the deadline
    std::string data;
    bool binary = false;
  };

  explicit BasicWsClient(std::chrono::milliseconds limit = std::chrono::seconds(10)) : limit_(limit) {
    ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
      const char* name = kind == boost::beast::websocket::frame_type::ping   ? "ping:"
                         : kind == boost::beast::websocket::frame_type::pong ? "pong:"
                                                                             : "close:";
      controls_.push_back(name + std::string(payload));
    });
  }

  // Opens a TCP connection to 127.0.0.1:port (then TLS, for wss) and makes the opening handshake for
  // target, with extra request headers (an "Origin", say).
  ErrorCode Connect(int port, const std::string& target, const Headers& headers = {}) {
    namespace websocket = boost::beast::websocket;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    const boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"),
                                            static_cast<unsigned short>(port));
    ErrorCode ec = run([&](auto done) { socket().async_connect(to, [done](ErrorCode e) { done(e); }); });
    if (ec) return ec;
    if constexpr (TLS) {
      ec = run([&](auto done) {
        ws_.next_layer().async_handshake(boost::asio::ssl::stream_base::client, [done](ErrorCode e) { done(e); });
      });
      if (ec) return ec;
    }
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return run([&](auto done) { ws_.async_handshake(response_, host, target, [done](ErrorCode e) { done(e); }); });
  }

  ErrorCode WriteBinary(std::string_view bytes) { return write(bytes, true); }
  ErrorCode WriteText(std::string_view text) { return write(text, false); }

  // The next data message; control frames seen meanwhile are noted in Controls().
  Message Read() {
    Message m;
    boost::beast::flat_buffer buf;
    m.ec = run([&](auto done) { ws_.async_read(buf, [done](ErrorCode e, std::size_t) { done(e); }); });
    if (!m.ec) {
      m.data = boost::beast::buffers_to_string(buf.data());
      m.binary = ws_.got_binary();
    }
    return m;
  }

  // The payload of the next data message, which must be binary and at most maxBytes long; throws
  // otherwise. For byte-stream readers (a database client) that sit on the relay.
  std::string ReadRelayed(std::size_t maxBytes = 32768) {
    Message m = Read();
    if (m.ec) throw std::runtime_error("websocket read failed: " + m.ec.message());
    if (!m.binary) throw std::runtime_error("non-binary message from the proxy");
    if (m.data.size() > maxBytes) throw std::runtime_error("message longer than " + std::to_string(maxBytes) + " bytes");
    return m.data;
  }

  ErrorCode Ping(std::string_view payload) {
    const boost::beast::websocket::ping_data data(payload.data(), payload.size());
    return run([&](auto done) { ws_.async_ping(data, [done](ErrorCode e) { done(e); }); });
  }

  // Sends a close frame (a default reason has no status code) and waits for the peer's answer and
  // the end of the connection.
  ErrorCode Close(const boost::beast::websocket::close_reason& reason) {
    return run([&](auto done) { ws_.async_close(reason, [done](ErrorCode e) { done(e); }); });
  }

  // Goes away without a close frame.
  void Drop() {
    ErrorCode ignored;
    socket().close(ignored);
  }

  const boost::beast::websocket::response_type& Response() const { return response_; }
  // The close frame the peer sent, if any.
  const boost::beast::websocket::close_reason& PeerCloseReason() const { return ws_.reason(); }
  // "ping:<payload>", "pong:<payload>" and "close:" for each control frame received, in order.
  const std::vector<std::string>& Controls() const { return controls_; }

 private:
  Socket& socket() {
    if constexpr (TLS) {
      return ws_.next_layer().next_layer();
    } else {
      return ws_.next_layer();
    }
  }

  ErrorCode write(std::string_view bytes, bool binary) {
    ws_.binary(binary);
    return run([&](auto done) {
      ws_.async_write(boost::asio::buffer(bytes.data(), bytes.size()), [done](ErrorCode e, std::size_t) { done(e); });
    });
  }

  // Starts one operation and runs the io_context until it completes; past the deadline the socket
  // is closed, which ends the operation with an error.
  template <class Start>
  ErrorCode run(Start start) {
    bool finished = false;
    ErrorCode result;
    start([&finished, &result](ErrorCode ec) {
      finished = true;
      result = ec;
    });
    io_.restart();
    io_.run_for(limit_);
    if (!finished) {
      Drop();
      io_.restart();
      io_.run();
      result = boost::asio::error::timed_out;
    }
    return result;
  }

  std::chrono::milliseconds limit_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};  // verifies nothing: test servers only
  boost::beast::websocket::stream<NextLayer> ws_{makeNextLayer()};
  boost::beast::websocket::response_type response_;
  std::vector<std::string> controls_;

  NextLayer makeNextLayer() {
    if constexpr (TLS) {
      return NextLayer(io_, tls_);
    } else {
      return NextLayer(io_);
    }
  }
};

using WsClient = BasicWsClient<false>;
using WssClient = BasicWsClient<true>;

}  // namespace lumora::testing
