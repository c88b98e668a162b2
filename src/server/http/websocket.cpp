// The upgrade for both streams. A plain connection is framed by us (tcp_websocket.cpp); a TLS one
// keeps Beast's WebSocket, which insists on a "Server" header in its 101, so its handshake reply is
// swallowed and we write our own.
#include "server/http/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "server/http/lent_buffer.hpp"
#include "server/http/tcp_websocket.hpp"

namespace lumora::server::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

void closeSocket(beast::tcp_stream& s, error_code& ec) { s.socket().close(ec); }

// The stream under Beast's WebSocket. While swallowing, writes are reported done without sending:
// that is how Beast's own 101 (with its "Server" header) never reaches the wire.
template <class Inner>
class QuietUpgradeStream {
 public:
  using executor_type = typename Inner::executor_type;
  using next_layer_type = Inner;

  explicit QuietUpgradeStream(Inner&& inner) : inner_(std::move(inner)) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  Inner& next_layer() noexcept { return inner_; }
  const Inner& next_layer() const noexcept { return inner_; }
  void Swallow(bool on) { swallow_ = on; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!swallow_) {
            inner_.async_write_some(b, std::move(handler));
            return;
          }
          auto ex = asio::get_associated_executor(handler, inner_.get_executor());
          asio::post(ex, [h = std::move(handler), n = asio::buffer_size(b)]() mutable { std::move(h)(error_code{}, n); });
        },
        token, buffers);
  }

 private:
  Inner inner_;
  bool swallow_ = false;
};

// After the closing handshake the server closes the TCP connection at once (RFC 6455 7.1.1); we do
// not wait for the client's FIN or a TLS close_notify that a vanished client never sends.
template <class Inner>
void teardown(beast::role_type, QuietUpgradeStream<Inner>& s, error_code& ec) {
  closeSocket(beast::get_lowest_layer(s), ec);
}

template <class Inner, class Handler>
void async_teardown(beast::role_type, QuietUpgradeStream<Inner>& s, Handler&& handler) {
  error_code ignored;
  closeSocket(beast::get_lowest_layer(s), ignored);
  auto ex = asio::get_associated_executor(handler, s.get_executor());
  asio::post(ex, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code{}); });
}

// RFC 6455 4.2.2: base64 of SHA-1 over the key and the protocol's GUID.
std::string acceptKey(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // Fetched once: the one-shot SHA1() looks the algorithm up again on every call.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned char digest[SHA_DIGEST_LENGTH];
  EVP_Digest(input.data(), input.size(), digest, nullptr, sha1, nullptr);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// What Beast's accept reads. The handshake was checked already, with token lists and repeated
// fields as RFC 7230 allows; Beast reads only the first field of each and wants exact values, so it
// gets them in the one form it takes. Its reply is swallowed: our 101 uses the client's real key.
BeastRequest beastHandshake(const BeastRequest& req) {
  BeastRequest h;
  h.method(beast::http::verb::get);
  h.target(req.target());
  h.version(11);
  h.set(beast::http::field::host, "lumora");  // Beast wants one; nothing reads it
  h.set(beast::http::field::connection, "Upgrade");
  h.set(beast::http::field::upgrade, "websocket");
  h.set(beast::http::field::sec_websocket_version, "13");
  h.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  return h;
}


template <class Inner>
class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(Inner&& inner) : ws_(std::move(inner)) {
    ws_.read_message_max(0);      // no message size limit
    ws_.auto_fragment(false);     // one relay read, one frame
    ws_.binary(true);
    websocket::permessage_deflate pmd;
    pmd.server_enable = false;
    ws_.set_option(pmd);
  }

  websocket::stream<QuietUpgradeStream<Inner>>& Stream() { return ws_; }

  // Small messages are read into small_; a message that fills it borrows a pool buffer and gathers
  // up to a buffer's worth of its bytes there, so that one write to the backend carries them.
  asio::awaitable<Result<WebSocketRead>> ReadSome() override {
    lease_.Release();
    auto first = co_await readSome(asio::buffer(small_));
    if (!first) co_return first.error();
    const int type = ws_.got_binary() ? BinaryMessage : TextMessage;
    if (*first < sizeof small_ || ws_.is_message_done()) co_return delivered(small_, *first, type);
    lease_ = LentBuffer::Borrow();
    std::memcpy(lease_.Data(), small_, *first);
    std::size_t filled = *first;
    // Bytes already gathered are handed out before a failure or a message of another type.
    while (filled < gatherBytes && !ws_.is_message_done()) {
      auto more = co_await readSome(asio::buffer(lease_.Data() + filled, gatherBytes - filled));
      if (!more) {
        pending_ = more.error();
        break;
      }
      filled += *more;
    }
    co_return delivered(lease_.Data(), filled, type);
  }

  asio::awaitable<Result<void>> WriteBinary(asio::const_buffer data) override {
    auto [ec, n] = co_await ws_.async_write(data, nothrow);
    if (ec) co_return Error::FromCode(ec);
    if (n != data.size()) co_return Error::New(fmt::format("only wrote {}/{} bytes to socket", n, data.size()));
    co_return Result<void>{};
  }

  bool SplicesFromPipe() const override { return false; }
  asio::awaitable<Result<void>> WriteBinaryFromPipe(asio::const_buffer, int, std::size_t) override {
    co_return Error::New("websocket: this connection cannot take bytes from a pipe");
  }

  asio::awaitable<Result<void>> Ping() override {
    auto [ec] = co_await ws_.async_ping({}, nothrow);
    if (ec) co_return Error::FromCode(ec);
    co_return Result<void>{};
  }

  void Cancel() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().cancel(ignored);
  }

  Result<void> Close() override {
    error_code ec;
    closeSocket(beast::get_lowest_layer(ws_), ec);
    if (ec) return Error::FromCode(ec);
    return {};
  }

  int CloseCodeOf(const Error& readFailure) const override {
    return CloseCodeOfReadError(readFailure.Code(), closeCode_);
  }

 private:
  static constexpr std::size_t gatherBytes = 32768;

  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer into) {
    if (pending_) {
      Error err = std::move(*pending_);
      pending_.reset();
      co_return err;
    }
    auto [ec, n] = co_await ws_.async_read_some(into, nothrow);
    if (ec == websocket::error::closed) {
      closeCode_ = ws_.reason().code == websocket::close_code::none ? CloseNoStatus : int(ws_.reason().code);
      std::string reason(ws_.reason().reason.data(), ws_.reason().reason.size());
      co_return Error::FromCode(ec, fmt::format("websocket: close {}{}{}", closeCode_, reason.empty() ? "" : ": ", reason));
    }
    if (ec) co_return Error::FromCode(ec);
    co_return n;
  }

  WebSocketRead delivered(const void* data, std::size_t n, int type) {
    slice_ = asio::const_buffer(data, n);
    return WebSocketRead{std::span<const asio::const_buffer>(&slice_, 1), type};
  }

  websocket::stream<QuietUpgradeStream<Inner>> ws_;
  int closeCode_ = 0;
  unsigned char small_[1024];
  LentBuffer lease_;
  asio::const_buffer slice_;
  std::optional<Error> pending_;  // a read failure that comes after bytes still to hand out
};

// The client must wait for our 101 (RFC 6455 4.1); bytes already here mean it did not.
std::optional<Error> refuseEarlyData(tcp::socket& socket, std::size_t bufferedBytes) {
  error_code ec;
  if (bufferedBytes == 0 && socket.available(ec) == 0) return std::nullopt;
  socket.close(ec);
  return Error::New("websocket: client sent data before handshake is complete");
}

std::string switchingProtocols(const BeastRequest& req) {
  const auto key = req[beast::http::field::sec_websocket_key];
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + acceptKey(std::string_view(key.data(), key.size())) + "\r\n\r\n";
}

// TLS connections keep Beast's WebSocket, whose own 101 is swallowed for ours.
asio::awaitable<Result<std::unique_ptr<WebSocket>>> upgradeTLS(asio::ssl::stream<beast::tcp_stream> inner,
                                                               const BeastRequest& req, std::size_t bufferedBytes) {
  if (auto refused = refuseEarlyData(beast::get_lowest_layer(inner).socket(), bufferedBytes)) co_return *refused;
  const std::string reply = switchingProtocols(req);
  using Inner = asio::ssl::stream<beast::tcp_stream>;
  auto ws = std::make_unique<BeastWebSocket<Inner>>(std::move(inner));
  auto& quiet = ws->Stream().next_layer();
  quiet.Swallow(true);
  auto [acceptErr] = co_await ws->Stream().async_accept(beastHandshake(req), nothrow);
  quiet.Swallow(false);
  error_code ec;
  if (acceptErr) {
    closeSocket(beast::get_lowest_layer(ws->Stream()), ec);
    co_return Error::FromCode(acceptErr);
  }
  auto [writeErr, n] = co_await asio::async_write(quiet.next_layer(), asio::buffer(reply), nothrow);
  if (writeErr) co_return Error::FromCode(writeErr);
  co_return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace

int CloseCodeOfReadError(const error_code& ec, int peerCode) {
  if (ec == websocket::error::closed) return peerCode;
  const bool lost = ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                    ec == asio::ssl::error::stream_truncated;
  return lost ? CloseAbnormal : 0;
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> AcceptWebSocket(beast::tcp_stream stream, const BeastRequest& req,
                                                                    std::size_t bufferedBytes) {
  stream.expires_never();
  // The bare socket, framed by us: see tcp_websocket.cpp.
  tcp::socket socket = stream.release_socket();
  if (auto refused = refuseEarlyData(socket, bufferedBytes)) co_return *refused;
  auto [writeErr, n] = co_await asio::async_write(socket, asio::buffer(switchingProtocols(req)), nothrow);
  if (writeErr) co_return Error::FromCode(writeErr);
  co_return NewTcpWebSocket(std::move(socket));
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> AcceptWebSocket(asio::ssl::stream<beast::tcp_stream> stream,
                                                                    const BeastRequest& req, std::size_t bufferedBytes) {
  beast::get_lowest_layer(stream).expires_never();
  co_return co_await upgradeTLS(std::move(stream), req, bufferedBytes);
}

}  // namespace lumora::server::http
