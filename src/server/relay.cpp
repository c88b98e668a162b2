// The two relay tasks of a proxied connection and the lending pool of their read buffers.
// Idle connections hold no 32 KiB buffer: one is borrowed only once bytes are waiting, and given
// back as soon as the socket has none, so memory follows the data in flight, not the connections.
#include "server/relay.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "io/logger.hpp"
#include "server/http/websocket.hpp"

namespace lumora::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Bytes of a client message read before a pool buffer is borrowed: a small message never needs one.
constexpr std::size_t firstReadBytes = 1024;
// Free buffers a thread keeps for reuse; more are given back to the allocator.
constexpr std::size_t poolBuffersKept = 64;

thread_local std::vector<std::unique_ptr<char[]>> freeBuffers;

// A RelayReadBytes buffer lent from this thread's pool; returned to the pool of whichever thread
// ends the lease. Per-thread pools need no lock.
class BufferLease {
 public:
  BufferLease() = default;
  BufferLease(BufferLease&& o) noexcept : buf_(std::move(o.buf_)) {}
  BufferLease& operator=(BufferLease&& o) noexcept {
    Release();
    buf_ = std::move(o.buf_);
    return *this;
  }
  ~BufferLease() { Release(); }

  static BufferLease Borrow() {
    BufferLease lease;
    if (freeBuffers.empty()) {
      lease.buf_.reset(new char[RelayReadBytes]);
    } else {
      lease.buf_ = std::move(freeBuffers.back());
      freeBuffers.pop_back();
    }
    return lease;
  }
  void Release() {
    if (!buf_) return;
    if (freeBuffers.size() < poolBuffersKept) freeBuffers.push_back(std::move(buf_));
    buf_.reset();
  }
  char* Data() const { return buf_.get(); }
  explicit operator bool() const { return buf_ != nullptr; }

 private:
  std::unique_ptr<char[]> buf_;
};

// Shared by the request's task and its two relay tasks; the last of them frees it.
struct Connection {
  Connection(std::unique_ptr<http::WebSocket> c, tcp::socket b, asio::any_io_executor ex)
      : client(std::move(c)),
        backend(std::move(b)),
        firstReport(ex, asio::steady_timer::time_point::max()),
        pingTimer(ex),
        lastBackendRead(std::chrono::steady_clock::now()) {}
  std::unique_ptr<http::WebSocket> client;
  tcp::socket backend;
  asio::steady_timer firstReport;  // cancelled when the first relay task ends
  asio::steady_timer pingTimer;
  std::chrono::steady_clock::time_point lastBackendRead;
  std::optional<Result<void>> report;

  void Report(Result<void> r) {
    if (report) return;  // the second report is never read
    report = std::move(r);
    firstReport.cancel();
    pingTimer.cancel();
  }
};

// RFC 6455 7.4.1: normal closure, going away and internal error end the relay quietly; other codes,
// and a connection lost without a close frame (1006), are worth a log line.
Result<void> clientReadEnded(http::WebSocket& client, const Error& err) {
  const int code = client.CloseCodeOf(err);
  if (code == 0 || code == http::CloseNormal || code == http::CloseGoingAway || code == http::CloseInternalError)
    return {};
  return err;
}

// The backend socket is non-blocking: a write that fits goes out at once, without a trip through the
// event loop; only a full socket makes us wait.
asio::awaitable<Result<void>> writeToBackend(Connection& c, const char* data, std::size_t n) {
  boost::system::error_code ec;
  std::size_t written = 0;
  while (written < n) {
    written += c.backend.write_some(asio::buffer(data + written, n - written), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [waitErr] = co_await c.backend.async_wait(tcp::socket::wait_write, nothrow);
      ec = waitErr;
    }
    if (ec) break;
  }
  GlobalRelayStats().BytesClientToBackend.fetch_add(written, std::memory_order_relaxed);
  if (ec) co_return Error::FromCode(ec);
  co_return Result<void>{};
}

Error nonBinary(int type) { return Error::New(fmt::format("Non-binary message type detected from client: {}", type)); }

// Client payloads go to the backend as they arrive, never more than one buffer's worth held. A read
// that fills the small buffer means a larger message: a pool buffer then gathers the rest of it (or
// 32 KiB of it) so that the backend gets one write per buffer, not one per frame piece.
asio::awaitable<Result<void>> clientToBackend(std::shared_ptr<Connection> c) {
  char first[firstReadBytes];
  for (;;) {
    auto got = co_await c->client->ReadSome(asio::buffer(first));
    if (!got) co_return clientReadEnded(*c->client, got.error());
    if (got->MessageType != http::BinaryMessage) co_return nonBinary(got->MessageType);
    if (got->Bytes < sizeof first || got->MessageDone) {
      if (auto w = co_await writeToBackend(*c, first, got->Bytes); !w) co_return w.error();
      continue;
    }
    BufferLease big = BufferLease::Borrow();
    std::memcpy(big.Data(), first, got->Bytes);
    std::size_t filled = got->Bytes;
    for (;;) {
      auto more = co_await c->client->ReadSome(asio::buffer(big.Data() + filled, RelayReadBytes - filled));
      if (!more) {
        if (auto w = co_await writeToBackend(*c, big.Data(), filled); !w) co_return w.error();
        co_return clientReadEnded(*c->client, more.error());
      }
      if (more->MessageType != http::BinaryMessage) {
        if (auto w = co_await writeToBackend(*c, big.Data(), filled); !w) co_return w.error();
        co_return nonBinary(more->MessageType);
      }
      filled += more->Bytes;
      if (filled == RelayReadBytes || more->MessageDone) {
        if (auto w = co_await writeToBackend(*c, big.Data(), filled); !w) co_return w.error();
        filled = 0;
      }
      if (more->MessageDone) break;  // give the buffer back between messages
    }
  }
}

// Each read goes out as one binary message. The socket is non-blocking: while bytes are waiting a
// read needs no wait at all; only an empty socket makes us wait, without holding a buffer.
asio::awaitable<Result<void>> backendToClient(std::shared_ptr<Connection> c) {
  boost::system::error_code ec;
  for (;;) {
    BufferLease buf = BufferLease::Borrow();
    const std::size_t n = c->backend.read_some(asio::buffer(buf.Data(), RelayReadBytes), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      buf.Release();
      if (auto [waitErr] = co_await c->backend.async_wait(tcp::socket::wait_read, nothrow); waitErr)
        co_return Error::FromCode(waitErr);
      continue;
    }
    if (ec == asio::error::eof) co_return Result<void>{};  // the backend closed its side
    if (ec) co_return Error::FromCode(ec);
    c->lastBackendRead = std::chrono::steady_clock::now();
    GlobalRelayStats().BytesBackendToClient.fetch_add(n, std::memory_order_relaxed);
    if (auto sent = co_await c->client->WriteBinary(asio::buffer(buf.Data(), n)); !sent) co_return sent.error();
  }
}

// One timer per connection, not one per read: it wakes when the backend has been silent for
// pingAfter since its last read, and then pings the client (a control frame, which Beast may send
// beside a data write). Failures show at the next write; pongs are not awaited.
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
    auto onEnd = [conn](std::exception_ptr ex, Result<void> r) {
      if (ex) r = Error::New("relay task ended by an exception");
      conn->Report(std::move(r));
    };
    asio::co_spawn(executor, clientToBackend(conn), onEnd);
    asio::co_spawn(executor, backendToClient(conn), onEnd);
    asio::co_spawn(executor, pingOnSilence(conn, pingAfter), asio::detached);
  }
  if (!conn->report) (void)co_await conn->firstReport.async_wait(nothrow);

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
