// Relaying one proxied connection: the client's side runs in the request's own task, the backend's
// side and the silence pings in tasks of their own. Idle connections hold no read buffer: one is
// borrowed from the pool only once bytes are waiting, and given back as soon as the socket has none.
#include "server/relay.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <optional>
#include <span>

#include "io/logger.hpp"
#include "server/http/lent_buffer.hpp"
#include "server/http/lent_pipe.hpp"
#include "server/http/socket_write.hpp"
#include "server/http/websocket.hpp"

namespace lumora::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

using http::LentBuffer;

// Shared by the request's task, the backend's task and the ping task; the last of them frees it.
struct Connection {
  Connection(std::unique_ptr<http::WebSocket> c, tcp::socket b, asio::any_io_executor ex)
      : client(std::move(c)),
        backend(std::move(b)),
        pingTimer(ex),
        lastBackendRead(std::chrono::steady_clock::now()) {}
  std::unique_ptr<http::WebSocket> client;
  tcp::socket backend;
  asio::steady_timer pingTimer;
  std::chrono::steady_clock::time_point lastBackendRead;
  std::optional<Result<void>> report;
  // Where the backend is read while it is idle: no pool buffer is held then, and a reply this small
  // needs none.
  unsigned char smallRead[1024];

  void Report(Result<void> r) {
    if (report) return;  // the second report is never read
    report = std::move(r);
    pingTimer.cancel();
  }
};

// RFC 6455 7.4.1: normal closure, going away and internal error end the relay quietly; other codes,
// and a connection lost without a close frame (1006), are worth a log line.
Result<void> clientReadEnded(http::WebSocket& client, const Error& err) {
  const int code = client.CloseCodeOf(err);
  if (code == 0 || code == http::CloseNormal || code == http::CloseGoingAway || code == http::CloseInternalError)
    return {};
  // The WebSocket layer records no stack for a read's end; the report's stack is taken here.
  return Error::FromCode(err.Code(), err.Message());
}

// A write that fits goes out at once, without a trip through the event loop; only a full socket
// makes us wait. The slices go out in gathered writes.
asio::awaitable<Result<void>> writeToBackend(Connection& c, std::span<const asio::const_buffer> slices) {
  const http::SocketWritten written = co_await http::SendAll(c.backend, slices);
  GlobalRelayStats().BytesClientToBackend.fetch_add(written.bytes, std::memory_order_relaxed);
  if (written.error) co_return Error::FromCode(written.error);
  co_return Result<void>{};
}

// Bytes read on from the backend without waiting, after a read that filled the small buffer.
// error: would_block when none were waiting, else a failure (eof included) to act on once any
// bytes read before it have gone out.
struct ReadOn {
  std::size_t bytes = 0;
  boost::system::error_code error;
  LentBuffer lease;  // holds smallRead's bytes and then these, when no pipe is used
};

// Into the pipe, up to room bytes, without copying them through our memory.
ReadOn spliceIn(Connection& c, http::LentPipe& pipe, std::size_t room) {
  ReadOn r;
  for (;;) {
    const ssize_t moved = ::splice(c.backend.native_handle(), nullptr, pipe.WriteEnd(), nullptr, room,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (moved > 0) {
      r.bytes = static_cast<std::size_t>(moved);
      pipe.Held() += r.bytes;
    } else if (moved == 0) {
      r.error = asio::error::eof;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      r.error = asio::error::would_block;
    } else {
      r.error = boost::system::error_code(errno, boost::system::system_category());
    }
    return r;
  }
}

// Into a lent buffer, after the n bytes already in smallRead.
ReadOn readIn(Connection& c, std::size_t n) {
  ReadOn r;
  r.lease = LentBuffer::Borrow();
  std::memcpy(r.lease.Data(), c.smallRead, n);
  r.bytes = c.backend.read_some(asio::buffer(r.lease.Data() + n, RelayReadBytes - n), r.error);
  if (r.error == asio::error::try_again) r.error = asio::error::would_block;
  return r;
}

Error nonBinary(int type) { return Error::New(fmt::format("Non-binary message type detected from client: {}", type)); }

// Client payloads go to the backend as they arrive; what one read gave goes out in one write.
asio::awaitable<Result<void>> clientToBackend(std::shared_ptr<Connection> c) {
  for (;;) {
    if (c->report) co_return Result<void>{};  // the backend's side ended while we wrote
    auto got = co_await c->client->ReadSome();
    if (!got) co_return clientReadEnded(*c->client, got.error());
    if (got->MessageType != http::BinaryMessage) co_return nonBinary(got->MessageType);
    if (auto w = co_await writeToBackend(*c, got->Payload); !w) co_return w.error();
  }
}

// Each read goes out as one binary message. An idle backend is awaited with a read into the
// connection's small buffer; a read that fills it means more is waiting, which is read on without
// waiting until a read leaves the socket empty. Those larger reads go through a lent pipe with
// splice(2) where the client connection takes one, else through a lent buffer.
asio::awaitable<Result<void>> backendToClient(std::shared_ptr<Connection> c) {
  // Once the other task has reported, this one's report is never read: no error is made for it.
  auto ended = [&c](boost::system::error_code ec) -> Result<void> {
    if (ec == asio::error::eof || c->report) return {};  // eof: the backend closed its side
    return Error::FromCode(ec);
  };
  const bool splices = c->client->SplicesFromPipe();
  http::LentPipe pipe;
  bool drained = true;
  for (;;) {
    std::size_t n = 0;  // bytes in smallRead
    if (drained) {
      auto [ec, got] = co_await c->backend.async_read_some(asio::buffer(c->smallRead), nothrow);
      if (ec) co_return ended(ec);
      n = got;
      drained = n < sizeof c->smallRead;
    }
    ReadOn more;
    if (!drained) {
      if (splices && !pipe) pipe = http::LentPipe::Borrow();
      more = pipe ? spliceIn(*c, pipe, RelayReadBytes - n) : readIn(*c, n);
      if (more.error == asio::error::would_block) {
        drained = true;
        more.error = {};
      } else if (!more.error) {
        drained = n + more.bytes < RelayReadBytes;
      }
      if (n == 0 && more.bytes == 0) {
        if (more.error) co_return ended(more.error);
        pipe.Release();  // drained: an idle connection holds no pipe
        continue;
      }
    }
    c->lastBackendRead = std::chrono::steady_clock::now();
    GlobalRelayStats().BytesBackendToClient.fetch_add(n + more.bytes, std::memory_order_relaxed);
    Result<void> sent;
    if (pipe && more.bytes > 0) {
      sent = co_await c->client->WriteBinaryFromPipe(asio::buffer(c->smallRead, n), pipe.ReadEnd(), more.bytes);
      if (sent) pipe.Held() = 0;
    } else {
      const unsigned char* data = more.lease ? more.lease.Data() : c->smallRead;
      sent = co_await c->client->WriteBinary(asio::buffer(data, n + more.bytes));
    }
    if (!sent) co_return c->report ? Result<void>{} : sent.error();
    if (more.error) co_return ended(more.error);  // what was read went out first
    if (drained) pipe.Release();
  }
}

// One timer per connection, not one per read: it wakes when the backend has been silent for
// pingAfter since its last read, and then pings the client (a control frame, which the WebSocket
// sends between data frames). Failures show at the next write; pongs are not awaited.
asio::awaitable<void> pingOnSilence(std::shared_ptr<Connection> c, std::chrono::steady_clock::duration pingAfter) {
  while (!c->report) {
    c->pingTimer.expires_at(c->lastBackendRead + pingAfter);
    (void)co_await c->pingTimer.async_wait(nothrow);
    if (c->report) break;
    const auto now = std::chrono::steady_clock::now();
    if (now - c->lastBackendRead < pingAfter) continue;
    c->lastBackendRead = now;
    (void)co_await c->client->Ping();
  }
}

std::string counterLine(std::string_view name, std::string_view labels, std::uint64_t value) {
  return fmt::format("{}{} {}\n", name, labels, value);
}

}  // namespace

asio::awaitable<void> Relay(std::unique_ptr<http::WebSocket> client, tcp::socket backend, io::Logger& log,
                            std::chrono::steady_clock::duration pingAfter) {
  auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(std::move(client), std::move(backend), executor);
  auto& stats = GlobalRelayStats();
  stats.OpenConnections.fetch_add(1, std::memory_order_relaxed);

  // Both relay tasks use the backend socket without waiting where they can (see writeToBackend and
  // backendToClient).
  boost::system::error_code nonBlockingErr;
  conn->backend.non_blocking(true, nonBlockingErr);
  if (nonBlockingErr) {
    conn->Report(Error::FromCode(nonBlockingErr));
  } else {
    // The backend's side runs as a task of its own; when it ends first, the client's side must stop
    // waiting on either socket to see its report.
    asio::co_spawn(executor, backendToClient(conn), [conn](std::exception_ptr ex, Result<void> r) {
      if (ex) r = Error::New("relay task ended by an exception");
      if (conn->report) return;
      conn->Report(std::move(r));
      conn->client->Cancel();
      boost::system::error_code ignored;
      conn->backend.cancel(ignored);
    });
    asio::co_spawn(executor, pingOnSilence(conn, pingAfter), asio::detached);
    // The client's side runs in this task, which saves a task and a wake-up per connection.
    Result<void> clientSide;
    try {
      clientSide = co_await clientToBackend(conn);
    } catch (const std::exception&) {
      clientSide = Error::New("relay task ended by an exception");
    }
    conn->Report(std::move(clientSide));
  }

  if (!*conn->report) log.Logf("{}", conn->report->error().Wrap("Proxy error").Detailed());
  // Closing both makes the task still running fail at its next read or write, and end.
  if (auto closed = conn->client->Close(); !closed)
    log.Logf("{}", closed.error().Wrap("Error while closing client").Detailed());
  boost::system::error_code ec;
  conn->backend.close(ec);
  if (ec) log.Logf("{}", Error::FromCode(ec).Wrap("Error while closing backend").Detailed());
  stats.OpenConnections.fetch_sub(1, std::memory_order_relaxed);
}

RelayStats& GlobalRelayStats() {
  static RelayStats stats;
  return stats;
}

std::string RelayMetricsText(const RelayStats& s) {
  std::string out;
  out += "# HELP lumora_proxy_open_connections Proxied connections currently relaying.\n";
  out += "# TYPE lumora_proxy_open_connections gauge\n";
  out += fmt::format("lumora_proxy_open_connections {}\n", s.OpenConnections.load(std::memory_order_relaxed));
  out += "# HELP lumora_proxy_relayed_bytes_total Bytes relayed between browsers and clusters.\n";
  out += "# TYPE lumora_proxy_relayed_bytes_total counter\n";
  out += counterLine("lumora_proxy_relayed_bytes_total", "{direction=\"client_to_backend\"}", s.BytesClientToBackend);
  out += counterLine("lumora_proxy_relayed_bytes_total", "{direction=\"backend_to_client\"}", s.BytesBackendToClient);
  out += "# HELP lumora_proxy_dial_failures_total Failed connections to clusters, by kind.\n";
  out += "# TYPE lumora_proxy_dial_failures_total counter\n";
  out += counterLine("lumora_proxy_dial_failures_total", "{kind=\"timeout\"}", s.DialTimeouts);
  out += counterLine("lumora_proxy_dial_failures_total", "{kind=\"network\"}", s.DialNetworkErrors);
  out += counterLine("lumora_proxy_dial_failures_total", "{kind=\"other\"}", s.DialOtherErrors);
  return out;
}

}  // namespace lumora::server
