// HTTP/2 over TLS with nghttp2's server session: bytes from the TLS stream go into the session,
// whole requests go through the same handler chain as HTTP/1.1, one stream at a time.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>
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

struct StreamData {
  Request req;
  Response res;
  std::string_view pending;  // body bytes not yet given to nghttp2
  bool complete = false;
};

struct H2 {
  nghttp2_session* session = nullptr;
  std::map<int32_t, StreamData> streams;
  std::deque<int32_t> ready;  // streams whose request has ended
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
    if (it != of(user).streams.end()) it->second.req.Body.append(reinterpret_cast<const char*>(data), len);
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
  const bool sendBody = bodyAllowed && sd.req.Method != "HEAD" && !body.empty();
  sd.pending = sendBody ? body : std::string_view();
  nghttp2_data_provider provider{};
  provider.read_callback = H2::readBody;
  nghttp2_submit_response(h2.session, id, nva.data(), nva.size(), sendBody ? &provider : nullptr);
}

// RFC 9113 6.8: a server that stops tells the client which streams it processed, so the client
// retries the rest elsewhere instead of seeing a broken connection.
asio::awaitable<void> sendGoAway(TLSStream& stream, nghttp2_session* session, std::chrono::seconds writeTimeout) {
  auto& lowest = beast::get_lowest_layer(stream);
  nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
  for (;;) {
    const uint8_t* out = nullptr;
    ssize_t n = nghttp2_session_mem_send(session, &out);
    if (n <= 0) break;
    lowest.expires_after(writeTimeout);
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(out, static_cast<size_t>(n)), nothrow);
    lowest.expires_never();
    if (ec) break;
  }
}

}  // namespace

asio::awaitable<void> ServeHTTP2(TLSStream stream, SessionDeps deps, std::shared_ptr<ConnTracker::Conn> conn) {
  auto& lowest = beast::get_lowest_layer(stream);
  H2 h2;
  {
    boost::system::error_code ec;
    auto ep = lowest.socket().remote_endpoint(ec);
    if (!ec)
      h2.remote = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                       : ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  bool cancelled = false;
  conn->closeIdle = [&] {
    cancelled = true;
    boost::system::error_code ec;
    lowest.socket().cancel(ec);
  };

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, H2::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2::onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2::onFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2::onStreamClose);
  nghttp2_session_server_new(&h2.session, cbs, &h2);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250}};
  nghttp2_submit_settings(h2.session, NGHTTP2_FLAG_NONE, settings, 1);

  std::vector<char> buf(16384);
  for (;;) {
    // Answer every finished request, then send what the session has queued.
    while (!h2.ready.empty()) {
      int32_t id = h2.ready.front();
      h2.ready.pop_front();
      auto it = h2.streams.find(id);
      if (it == h2.streams.end()) continue;
      deps.tracker->SetIdle(*conn, false);
      fillRequestTarget(it->second.req);
      Response res = co_await (*deps.handler)(it->second.req);
      it = h2.streams.find(id);
      if (it == h2.streams.end()) continue;
      it->second.res = std::move(res);
      submit(h2, id, it->second);
    }
    for (;;) {
      const uint8_t* out = nullptr;
      ssize_t n = nghttp2_session_mem_send(h2.session, &out);
      if (n <= 0) break;
      lowest.expires_after(deps.writeTimeout);
      auto [ec, written] = co_await asio::async_write(stream, asio::buffer(out, static_cast<size_t>(n)), nothrow);
      lowest.expires_never();
      if (ec) goto done;
    }
    if (!nghttp2_session_want_read(h2.session) && !nghttp2_session_want_write(h2.session)) break;
    // Shutting down: an idle connection goes now, a busy one once its streams have been answered.
    if ((!deps.tracker->SetIdle(*conn, h2.streams.empty()) && h2.streams.empty()) || cancelled) {
      co_await sendGoAway(stream, h2.session, deps.writeTimeout);
      break;
    }
    lowest.expires_after(deps.readTimeout);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), nothrow);
    lowest.expires_never();
    if (cancelled) {
      co_await sendGoAway(stream, h2.session, deps.writeTimeout);
      break;
    }
    if (ec) break;
    if (nghttp2_session_mem_recv(h2.session, reinterpret_cast<const uint8_t*>(buf.data()), n) < 0) break;
  }
done:
  conn->closeIdle = nullptr;
  deps.tracker->Remove(conn);
  boost::system::error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
  lowest.socket().close(ec);
}

}  // namespace lumora::server::http
