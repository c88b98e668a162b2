// HTTP/1.1 over plain TCP or TLS: keep-alive, the read and write time limits, idle tracking for
// the graceful shutdown, and the hand-over of a connection to the WebSocket proxy.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <type_traits>
#include <utility>

#include <sys/sendfile.h>

#include "server/http/file_backed_bytes.hpp"
#include "server/http/message.hpp"
#include "server/http/socket_write.hpp"
#include "server/http/response_head.hpp"
#include "server/http/session.hpp"
#include "server/http/websocket.hpp"
#include "server/mime.hpp"
#include "server/static.hpp"

namespace lumora::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// as_tuple makes awaited operations return their error code with the result instead of throwing.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t headerLimit = 1 << 20;         // the same as the Go-era default of 1 MiB
constexpr std::uint64_t bodyLimit = 64ull << 20;     // request bodies are small JSON; 64 MiB is ample

template <class Stream>
tcp::socket& rawSocket(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

// Every stream type other than the plain tcp_stream counts as TLS.
template <class Stream>
constexpr bool isTLS() {
  return !std::is_same_v<Stream, beast::tcp_stream>;
}

// IPv6 addresses are bracketed, as in "[::1]:8080"; if the peer address is unavailable, the result
// is empty.
std::string remoteAddr(tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

Request toRequest(bhttp::request<bhttp::string_body>& br, const std::string& remote, bool tls) {
  Request req;
  req.Method = std::string(br.method_string());
  req.Target = std::string(br.target());
  req.Proto = br.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : br) req.Headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.Host = req.Headers.Value("Host");
  std::string_view t = req.Target;
  if (!t.starts_with("/") && t != "*" && req.Method != "CONNECT") {
    // Absolute form: scheme://[user@]host/path?query
    auto scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      std::string_view rest = t.substr(scheme + 3);
      auto slash = rest.find_first_of("/?");
      std::string_view authority = rest.substr(0, slash);
      if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        // Only the user name before ':' is kept, unescaped; the password part is dropped.
        req.User = PathUnescape(userinfo.substr(0, userinfo.find(':')));
        authority.remove_prefix(at + 1);
      }
      req.Host = std::string(authority);
      t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
  }
  auto q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) req.Query = std::string(t.substr(q + 1));
  req.Path = PathUnescape(rawPath);
  // RawPath is set only when unescaping changed the path.
  if (req.Path != rawPath) req.RawPath = std::string(rawPath);
  req.Body = std::move(br.body());
  req.RemoteAddr = remote;
  req.TLS = tls;
  return req;
}

// Small bodies ride in the head's buffer: over TLS every buffer of a gathered write becomes a
// record of its own.
constexpr std::size_t inlineBodyLimit = 16 * 1024;

// Returns the error and whether the connection may stay open.
// Packed bytes on plain TCP: the head, held back with MSG_MORE, then the body by sendfile(2) from
// the memory file, so the kernel takes its pages without a copy, then the chunked trailer if any.
// A full socket is waited on until the write deadline.
asio::awaitable<boost::system::error_code> sendHeadAndFile(tcp::socket& s, std::string_view head, FileRegion body,
                                                           std::size_t size, std::string_view trailer,
                                                           WriteDeadline deadline) {
  const asio::const_buffer headBuf = asio::buffer(head);
  // MSG_MORE lets the kernel hold the head back and send it together with the first pages of the
  // body.
  if (auto sent = co_await SendAll(s, {&headBuf, 1}, MSG_MORE, deadline); sent.error) co_return sent.error;
  off_t at = body.offset;
  const int fd = s.native_handle();
  // sendfile advances at itself, so each call continues where the last one stopped; the lambda is
  // given the count still left.
  if (auto moved = co_await MoveAll(s, size, [&](std::size_t left) { return ::sendfile(fd, body.fd, &at, left); },
                                    deadline))
    co_return moved;
  const asio::const_buffer trailerBuf = asio::buffer(trailer);
  // The trailer may be empty; it is still sent through SendAll.
  co_return (co_await SendAll(s, {&trailerBuf, 1}, 0, deadline)).error;
}

template <class Stream>
asio::awaitable<std::pair<boost::system::error_code, bool>> writeResponse(Stream& stream, Response& res,
                                                                          const Request& req, bool keepAlive,
                                                                          unsigned version,
                                                                          std::chrono::steady_clock::time_point deadline) {
  // When both are set, BodyRef is appended so that one contiguous view covers the whole body. A
  // lone BodyRef is sent without a copy.
  if (!res.Body.empty() && !res.BodyRef.empty()) {
    res.Body.append(res.BodyRef);
    res.BodyRef = {};
  }
  std::string_view body = !res.Body.empty() ? std::string_view(res.Body) : res.BodyRef;
  // Content-Type is sniffed from at most the first 512 bytes, and only for statuses that may carry
  // a body.
  const bool noBodyStatus = res.Status == 204 || res.Status == 304 || (res.Status >= 100 && res.Status < 200);
  if (!noBodyStatus && !body.empty() && !res.Headers.Has("Content-Type") && !res.Headers.Has("Content-Encoding"))
    res.Headers.Set("Content-Type", DetectContentType(body.substr(0, 512)));

  // An empty view is passed when the handler already set its own Date.
  const std::string_view date = res.Headers.Has("Date") ? std::string_view() : HTTPDateNow();
  ResponseFraming framing = BuildResponseHead(res, body, date, req.Method == "HEAD", keepAlive, version);
  // HEAD requests, bodyless statuses and empty bodies send the head alone.
  if (!framing.sendBody || body.empty()) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(framing.head), nothrow);
    co_return std::pair{ec, framing.keepAlive};
  }
  // Plain TCP only: over TLS the bytes must pass through the stream to be encrypted.
  if constexpr (!isTLS<Stream>()) {
    // Bodies under SendfileMinBytes, or not found in the memory file, fall through to the ordinary
    // writes below.
    if (body.size() >= SendfileMinBytes) {
      if (auto region = FindFileBackedBytes(body)) {
        auto ec = co_await sendHeadAndFile(rawSocket(stream), framing.head, *region, body.size(), framing.trailer,
                                           deadline);
        co_return std::pair{ec, framing.keepAlive};
      }
    }
  }
  // A body of at most 16 KiB is copied behind the head and sent as one buffer. A larger body goes
  // as three gathered buffers and is not copied.
  if (body.size() <= inlineBodyLimit) {
    framing.head.append(body);
    framing.head.append(framing.trailer);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(framing.head), nothrow);
    co_return std::pair{ec, framing.keepAlive};
  }
  const std::array<asio::const_buffer, 3> parts{asio::buffer(framing.head), asio::buffer(body.data(), body.size()),
                                                asio::buffer(framing.trailer.data(), framing.trailer.size())};
  auto [ec, n] = co_await asio::async_write(stream, parts, nothrow);
  co_return std::pair{ec, framing.keepAlive};
}

template <class Stream>
asio::awaitable<void> writeRaw(Stream& stream, std::string_view text) {
  co_await asio::async_write(stream, asio::buffer(text.data(), text.size()), nothrow);
}

// Over TLS the close_notify exchange gets at most 2 seconds. The socket is then shut down and
// closed either way, with errors ignored.
template <class Stream>
asio::awaitable<void> closeStream(Stream& stream) {
  if constexpr (isTLS<Stream>()) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(nothrow);
  }
  boost::system::error_code ec;
  rawSocket(stream).shutdown(tcp::socket::shutdown_both, ec);
  rawSocket(stream).close(ec);
}

template <class Stream>
asio::awaitable<void> serve(Stream stream, SessionDeps deps, std::shared_ptr<ConnTracker::Conn> conn) {
  auto& lowest = beast::get_lowest_layer(stream);
  bool idleCancelled = false;
  // Captures locals of this frame by reference. This holds because Untrack, or the take-over
  // branch, clears closeIdle before the frame ends.
  conn->closeIdle = [&] {
    idleCancelled = true;
    boost::system::error_code ec;
    rawSocket(stream).cancel(ec);
  };
  // Runs on every exit from serve unless the take-over branch has already reset conn.
  struct Untrack {
    ConnTracker* tracker;
    std::shared_ptr<ConnTracker::Conn>& conn;
    ~Untrack() {
      if (conn) {
        conn->closeIdle = nullptr;
        tracker->Remove(conn);
      }
    }
  } untrack{deps.tracker, conn};

  const std::string remote = remoteAddr(rawSocket(stream));
  beast::flat_buffer buffer;
  for (;;) {
    // The connection counts as idle until the next request's header is in: a shutdown cancels that
    // read. Waiting for the first byte first would cost a re-armed epoll and a timer per request.
    if (!deps.tracker->SetIdle(*conn, true)) break;
    // One deadline per request covers reading both the header and the body.
    const auto readDeadline = std::chrono::steady_clock::now() + deps.readTimeout;
    lowest.expires_at(readDeadline);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(headerLimit);
    parser.body_limit(bodyLimit);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, nothrow);
    // The write deadline is counted from here, so the handler's run time uses up the write budget.
    // Example: with a 10 s limit and an 8 s handler, 2 s are left to write.
    const auto headerEnd = std::chrono::steady_clock::now();
    // The result is ignored here; a shutdown is caught later by the keep-alive check.
    deps.tracker->SetIdle(*conn, false);
    // If the shutdown cancelled this read, the connection closes without an answer, even if a
    // request had arrived.
    if (idleCancelled) break;
    if (hec == bhttp::error::header_limit) {
      co_await writeRaw(stream, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                                "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
      break;
    }
    // The peer went away, timed out or was cancelled: the connection closes without an answer.
    if (hec == bhttp::error::end_of_stream || hec == beast::error::timeout || hec == asio::error::eof ||
        hec == asio::error::operation_aborted || hec == asio::error::connection_reset)
      break;
    if (hec == bhttp::error::body_limit) {  // a Content-Length above the limit is refused with the headers
      co_await writeRaw(stream, "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
                                "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large");
      break;
    }
    if (hec) {
      co_await writeRaw(stream, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Connection: close\r\n\r\n400 Bad Request");
      break;
    }
    // 100 Continue is sent only after the header checks passed, so a refused request is never
    // invited to send its body.
    if (EqualFold(std::string(parser.get()[bhttp::field::expect]), "100-continue")) {
      co_await writeRaw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // The body read still runs under the same read deadline.
    auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, nothrow);
    if (bec == bhttp::error::body_limit) {
      co_await writeRaw(stream, "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
                                "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large");
      break;
    }
    if (bec) break;
    // The timer is cleared so it does not limit how long the handler takes.
    lowest.expires_never();

    bhttp::request<bhttp::string_body> beastReq = parser.release();
    Request req = toRequest(beastReq, remote, isTLS<Stream>());
    Response res = co_await (*deps.handler)(req);

    // Once the connection is removed and conn reset, Untrack does nothing. Only the count of bytes
    // already buffered past the request is passed to AcceptWebSocket.
    if (res.takeOver) {
      // The proxy keeps the connection: no time limits, no shutdown tracking from here on.
      conn->closeIdle = nullptr;
      deps.tracker->Remove(conn);
      conn.reset();
      auto ws = co_await AcceptWebSocket(std::move(stream), beastReq, buffer.size());
      if (ws) co_await res.takeOver(std::move(*ws));
      // upgradeFailed receives the accept error; afterTakeOver runs whether or not the accept
      // succeeded.
      if (!ws && res.upgradeFailed) res.upgradeFailed(ws.error());
      if (res.afterTakeOver) res.afterTakeOver();
      co_return;
    }

    // Keep-alive is off when the client asked to close or the shutdown has begun; the framing may
    // also turn it off.
    const bool keepAlive = beastReq.keep_alive() && !deps.tracker->ShuttingDown();
    lowest.expires_at(headerEnd + deps.writeTimeout);
    auto [wec, stayOpen] =
        co_await writeResponse(stream, res, req, keepAlive, beastReq.version(), headerEnd + deps.writeTimeout);
    lowest.expires_never();
    // A write error, or framing that ends keep-alive, closes the connection.
    if (wec || !stayOpen) break;
  }
  co_await closeStream(stream);
}

}  // namespace

// The two overloads instantiate serve for plain TCP and for TLS streams.
asio::awaitable<void> ServeHTTP1(beast::tcp_stream stream, SessionDeps deps, std::shared_ptr<ConnTracker::Conn> conn) {
  co_await serve(std::move(stream), deps, std::move(conn));
}

asio::awaitable<void> ServeHTTP1(TLSStream stream, SessionDeps deps, std::shared_ptr<ConnTracker::Conn> conn) {
  co_await serve(std::move(stream), deps, std::move(conn));
}

}  // namespace lumora::server::http
