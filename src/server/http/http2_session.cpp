// HTTP/2 over TLS with nghttp2's server session: bytes from the TLS stream go into the session,
// whole requests go through the same handler chain as HTTP/1.1, each stream in its own task, so a
// slow answer (a sign-on making a key and fetching metadata) holds up no other stream.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>

#include "server/http/message.hpp"
#include "server/http/session.hpp"
#include "server/mime.hpp"
#include "server/static.hpp"

namespace lumora::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t bodyLimit = 64u << 20;  // as over HTTP/1.1: request bodies are small JSON

struct StreamData {
  Request req;  // moved into the stream's handler task once complete
  Response res;
  std::string_view pending;  // body bytes not yet given to nghttp2
  bool complete = false;
  bool head = false;  // a HEAD request: the answer has no body
  bool tooLarge = false;  // the body passed bodyLimit: answered with 413, the rest is dropped
};

struct H2 {
  nghttp2_session* session = nullptr;
  std::map<int32_t, StreamData> streams;
  std::deque<int32_t> ready;  // streams whose request has ended, or whose body is too large
  std::string remote;

  ~H2() {
    if (session) nghttp2_session_del(session);
  }

  static H2& of(void* p) { return *static_cast<H2*>(p); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& sd = of(user).streams[frame->hd.stream_id];
    sd.req.Proto = "HTTP/2.0";
    sd.req.TLS = true;
    sd.req.RemoteAddr = of(user).remote;
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto it = of(user).streams.find(frame->hd.stream_id);
    if (it == of(user).streams.end()) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    Request& req = it->second.req;
    if (n == ":method") {
      req.Method = v;
    } else if (n == ":path") {
      req.Target = v;
    } else if (n == ":authority") {
      req.Host = v;
      req.Headers.Add("Host", v);
    } else if (!n.starts_with(":")) {
      req.Headers.Add(n, v);
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto it = of(user).streams.find(id);
    if (it == of(user).streams.end() || it->second.tooLarge) return 0;
    StreamData& sd = it->second;
    if (sd.req.Body.size() + len > bodyLimit) {
      sd.tooLarge = true;
      sd.complete = true;
      std::string().swap(sd.req.Body);
      of(user).ready.push_back(id);
      return 0;
    }
    sd.req.Body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // RFC 9113 8.1: once the early answer to a too-large request is out, the client may stop sending.
  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto it = of(user).streams.find(frame->hd.stream_id);
    if (it != of(user).streams.end() && it->second.tooLarge)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto it = of(user).streams.find(frame->hd.stream_id);
      if (it != of(user).streams.end() && !it->second.complete) {
        it->second.complete = true;
        of(user).ready.push_back(frame->hd.stream_id);
      }
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    of(user).streams.erase(id);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto it = of(user).streams.find(id);
    if (it == of(user).streams.end()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    auto& pending = it->second.pending;
    size_t n = std::min(length, pending.size());
    std::memcpy(buf, pending.data(), n);
    pending.remove_prefix(n);
    if (pending.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

void fillRequestTarget(Request& req) {
  std::string_view t = req.Target;
  auto q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) req.Query = std::string(t.substr(q + 1));
  req.Path = PathUnescape(rawPath);
  if (req.Path != rawPath) req.RawPath = std::string(rawPath);
}

std::string lowerName(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void submit(H2& h2, int32_t id, StreamData& sd) {
  Response& res = sd.res;
  const int status = res.Status;
  const bool bodyAllowed = !(status == 204 || status == 304 || (status >= 100 && status < 200));
  if (!res.Body.empty() && !res.BodyRef.empty()) {
    res.Body.append(res.BodyRef);
    res.BodyRef = {};
  }
  std::string_view body = !res.Body.empty() ? std::string_view(res.Body) : res.BodyRef;
  if (bodyAllowed && !body.empty() && !res.Headers.Has("Content-Type") && !res.Headers.Has("Content-Encoding"))
    res.Headers.Set("Content-Type", DetectContentType(body.substr(0, 512)));
  if (bodyAllowed && !res.Headers.Has("Content-Length") && !res.Headers.Has("Content-Encoding"))
    res.Headers.Set("Content-Length", std::to_string(body.size()));
  if (!res.Headers.Has("Date")) res.Headers.Set("Date", HTTPDateNow());

  // Names must be lower case in HTTP/2; connection-specific fields are not allowed (RFC 9113 8.2.2).
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(status));
  for (const auto& [k, v] : res.Headers.Fields()) {
    std::string n = lowerName(k);
    if (n == "connection" || n == "keep-alive" || n == "transfer-encoding" || n == "upgrade") continue;
    fields.emplace_back(std::move(n), v);
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  const bool sendBody = bodyAllowed && !sd.head && !body.empty();
  sd.pending = sendBody ? body : std::string_view();
  nghttp2_data_provider provider{};
  provider.read_callback = H2::readBody;
  nghttp2_submit_response(h2.session, id, nva.data(), nva.size(), sendBody ? &provider : nullptr);
}

// One connection's state, shared by its reader, its writer and the handler tasks of its streams.
// All of them run on the connection's strand; a handler that ends after the connection finds
// `finished` set and leaves the session alone.
struct Connection {
  H2 h2;
  std::shared_ptr<ConnTracker::Conn> conn;
  asio::steady_timer wake;  // the writer sleeps on it; cancelled when there may be work
  int running = 0;          // handler tasks not yet answered
  std::chrono::steady_clock::time_point lastRead = std::chrono::steady_clock::now();
  bool closing = false;     // shutting down or idle too long: GOAWAY, then close
  bool readerDone = false;  // no more input will come
  bool finished = false;    // the session has ended

  explicit Connection(const asio::any_io_executor& ex) : wake(ex) {}
  bool Idle() const { return h2.streams.empty() && running == 0; }
  void Notify() { wake.cancel(); }
};

// RFC 9113 6.8: a server that stops tells the client which streams it processed, so the client
// retries the rest elsewhere instead of seeing a broken connection.
void queueGoAway(nghttp2_session* session) { nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR); }

asio::awaitable<Response> runHandler(const Handler* handler, Request req) { co_return co_await (*handler)(req); }

// Reads frames into the session and starts a handler task for every complete request.
asio::awaitable<void> readFrames(TLSStream& stream, std::shared_ptr<Connection> shared, SessionDeps deps) {
  Connection& c = *shared;
  auto& lowest = beast::get_lowest_layer(stream);
  const auto strand = co_await asio::this_coro::executor;
  std::vector<char> buf(16384);
  for (;;) {
    if (c.closing) break;
    // The writer owns the time limits: an idle connection is closed by it, a write is bounded by it.
    lowest.expires_never();
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), nothrow);
    if (c.closing || ec) break;
    c.lastRead = std::chrono::steady_clock::now();
    if (nghttp2_session_mem_recv(c.h2.session, reinterpret_cast<const uint8_t*>(buf.data()), n) < 0) break;
    while (!c.h2.ready.empty()) {
      const int32_t id = c.h2.ready.front();
      c.h2.ready.pop_front();
      auto it = c.h2.streams.find(id);
      if (it == c.h2.streams.end()) continue;
      if (it->second.tooLarge) {
        Response& res = it->second.res;
        res.Status = 413;
        res.Headers.Set("Content-Type", "text/plain; charset=utf-8");
        res.Body = "413 Request Entity Too Large";
        submit(c.h2, id, it->second);
        continue;
      }
      fillRequestTarget(it->second.req);
      it->second.head = it->second.req.Method == "HEAD";
      ++c.running;
      deps.tracker->SetIdle(*c.conn, false);
      asio::co_spawn(strand, runHandler(deps.handler, std::move(it->second.req)),
                     asio::bind_executor(strand, [self = shared, id](std::exception_ptr e, Response res) {
                       --self->running;
                       if (self->finished) return;
                       auto at = self->h2.streams.find(id);
                       if (e) {
                         std::fprintf(stderr, "http2: panic serving stream %d\n", static_cast<int>(id));
                         nghttp2_submit_rst_stream(self->h2.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
                       } else if (at != self->h2.streams.end()) {
                         at->second.res = std::move(res);
                         submit(self->h2, id, at->second);
                       }
                       self->Notify();
                     }));
    }
    c.Notify();
  }
  c.readerDone = true;
  c.Notify();
}

// Sends what the session has queued whenever there may be some; closes the connection when it has
// been idle for the read limit or the server shuts down, with a GOAWAY first.
asio::awaitable<void> writeFrames(TLSStream& stream, Connection& c, SessionDeps deps) {
  auto& lowest = beast::get_lowest_layer(stream);
  bool failed = false, goAwayQueued = false;
  const auto close = [&] {
    c.closing = true;
    boost::system::error_code ec;
    lowest.socket().cancel(ec);  // ends the reader's wait
  };
  for (;;) {
    while (!failed) {
      const uint8_t* out = nullptr;
      ssize_t n = nghttp2_session_mem_send(c.h2.session, &out);
      if (n <= 0) break;
      lowest.expires_after(deps.writeTimeout);
      auto [ec, written] = co_await asio::async_write(stream, asio::buffer(out, static_cast<size_t>(n)), nothrow);
      lowest.expires_never();
      if (ec) {
        failed = true;
        close();
      }
    }
    if (c.readerDone) {
      if (c.closing && !failed && !goAwayQueued) {
        goAwayQueued = true;
        queueGoAway(c.h2.session);
        continue;  // flush it; `failed` or an empty queue ends the next round
      }
      co_return;
    }
    if (failed || c.closing) {
      c.wake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await c.wake.async_wait(nothrow);  // until the reader has ended
      continue;
    }
    // Shutting down: an idle connection goes now, a busy one once its streams have been answered.
    const bool idle = c.Idle();
    if (!deps.tracker->SetIdle(*c.conn, idle) && idle) {
      close();
      continue;
    }
    if (!nghttp2_session_want_read(c.h2.session) && !nghttp2_session_want_write(c.h2.session) && c.running == 0) {
      close();  // both sides are done with the session (the client sent GOAWAY)
      continue;
    }
    const auto idleLimit = c.lastRead + deps.readTimeout;
    if (c.running == 0 && std::chrono::steady_clock::now() >= idleLimit) {
      close();  // nothing from the client within the read limit
      continue;
    }
    c.wake.expires_at(c.running == 0 ? idleLimit : std::chrono::steady_clock::time_point::max());
    co_await c.wake.async_wait(nothrow);
  }
}

}  // namespace

asio::awaitable<void> ServeHTTP2(TLSStream stream, SessionDeps deps, std::shared_ptr<ConnTracker::Conn> conn) {
  using namespace asio::experimental::awaitable_operators;
  auto& lowest = beast::get_lowest_layer(stream);
  auto c = std::make_shared<Connection>(co_await asio::this_coro::executor);
  c->conn = conn;
  H2& h2 = c->h2;
  {
    boost::system::error_code ec;
    auto ep = lowest.socket().remote_endpoint(ec);
    if (!ec)
      h2.remote = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                       : ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  conn->closeIdle = [&lowest, c = c.get()] {
    c->closing = true;
    boost::system::error_code ec;
    lowest.socket().cancel(ec);
    c->Notify();
  };

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, H2::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2::onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2::onFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, H2::onFrameSend);
  nghttp2_session_server_new(&h2.session, cbs, &h2);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250}};
  nghttp2_submit_settings(h2.session, NGHTTP2_FLAG_NONE, settings, 1);

  co_await (readFrames(stream, c, deps) && writeFrames(stream, *c, deps));

  c->finished = true;
  conn->closeIdle = nullptr;
  deps.tracker->Remove(conn);
  boost::system::error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
  lowest.socket().close(ec);
}

}  // namespace lumora::server::http
