// The accept loop: one coroutine per connection, each kept on one worker event loop.
#include "server/http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "server/http/session.hpp"

namespace lumora::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

void logStray(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "http: panic serving connection: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "http: panic serving connection\n");
  }
}
}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context& io;
  Handler handler;
  ServerOptions opts;
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  bool http2 = false;
  ConnTracker tracker;

  std::vector<asio::io_context*> workers;
  bool singleThreadWorkers = true;
  std::size_t nextWorker = 0;

  Impl(asio::io_context& io, Handler h, ServerOptions o, std::vector<asio::io_context*> w)
      : io(io), handler(std::move(h)), opts(std::move(o)), acceptor(io), workers(std::move(w)) {
    if (workers.empty()) {
      workers.push_back(&io);
      singleThreadWorkers = false;  // the caller's loop may be run by any number of threads
    }
  }

  SessionDeps deps() { return SessionDeps{&handler, &tracker, opts.readTimeout, opts.writeTimeout}; }

  asio::awaitable<void> tlsSession(tcp::socket sock, std::shared_ptr<ConnTracker::Conn> conn) {
    TLSStream stream(beast::tcp_stream(std::move(sock)), *tls);
    beast::get_lowest_layer(stream).expires_after(opts.readTimeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, nothrow);
    if (ec) {
      // The HTTP library's own diagnostics go to standard error, not to the log.
      if (ec != asio::error::eof && ec != asio::error::connection_reset)
        std::fprintf(stderr, "http: TLS handshake error from %s: %s\n", remote(stream).c_str(), ec.message().c_str());
      tracker.Remove(conn);
      co_return;
    }
    beast::get_lowest_layer(stream).expires_never();
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
    if (http2 && len == 2 && proto[0] == 'h' && proto[1] == '2') {
      co_await ServeHTTP2(std::move(stream), deps(), std::move(conn));
    } else {
      co_await ServeHTTP1(std::move(stream), deps(), std::move(conn));
    }
  }

  static std::string remote(TLSStream& s) {
    boost::system::error_code ec;
    auto ep = beast::get_lowest_layer(s).socket().remote_endpoint(ec);
    return ec ? std::string("?") : fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }

  // ownLoop: the loop this acceptor belongs to, which serves what it accepts; without one,
  // connections go to the workers in turn.
  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, asio::io_context* ownLoop,
                                   std::function<void(Error)> onError) {
    auto self = shared_from_this();
    std::chrono::milliseconds backoff{0};
    for (;;) {
      // A worker loop runs on one thread, so its executor alone keeps a connection's handlers in
      // order; a loop shared by several threads needs a strand per connection.
      asio::io_context& loop = ownLoop ? *ownLoop : *workers[nextWorker++ % workers.size()];
      const asio::any_io_executor strand =
          singleThreadWorkers ? asio::any_io_executor(loop.get_executor()) : asio::any_io_executor(asio::make_strand(loop));
      auto [ec, sock] = co_await acceptor.async_accept(strand, nothrow);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;  // shut down
      if (ec) {
        // Out of descriptors or buffers: wait a little and go on, as the condition may pass.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
          asio::steady_timer t(io, backoff);
          co_await t.async_wait(nothrow);
          continue;
        }
        onError(Error::FromCode(ec, fmt::format("accept tcp {}: {}", endpointText(), ec.message())));
        co_return;
      }
      backoff = std::chrono::milliseconds(0);
      // Answers go out whole in one write; Nagle would hold back their last segment until the
      // client's delayed acknowledgement, adding up to 40 ms to every keep-alive exchange.
      boost::system::error_code noDelayErr;
      sock.set_option(tcp::no_delay(true), noDelayErr);
      auto conn = tracker.Add(strand);
      if (!conn) continue;  // shutting down: the socket closes here
      if (tls) {
        asio::co_spawn(strand, tlsSession(std::move(sock), conn), [self](std::exception_ptr e) { logStray(e); });
      } else {
        asio::co_spawn(strand, ServeHTTP1(beast::tcp_stream(std::move(sock)), deps(), conn),
                       [self](std::exception_ptr e) { logStray(e); });
      }
    }
  }

  std::string endpointText() const { return fmt::format("{}:{}", opts.host, opts.port); }

  // Every worker loop accepts from the listening socket for itself (each through a descriptor of
  // its own), so a new connection starts on the thread that took it, with no hand-over to another
  // thread in its way. The loops that lose a race for a connection find nothing and wait again.
  bool acceptOnEveryLoop() const {
    return singleThreadWorkers && workers.size() > 1 && std::find(workers.begin(), workers.end(), &io) != workers.end();
  }
  std::vector<std::unique_ptr<tcp::acceptor>> loopAcceptors;  // the workers' other than io's
};

HttpServer::HttpServer(asio::io_context& io, Handler handler, ServerOptions opts,
                       std::vector<asio::io_context*> workers)
    : impl_(std::make_shared<Impl>(io, std::move(handler), std::move(opts), std::move(workers))) {}

HttpServer::~HttpServer() = default;

Result<void> HttpServer::Listen() {
  const std::string& host = impl_->opts.host;
  const std::string addr = impl_->endpointText();
  if (host.find(':') != std::string::npos)
    return Error::New(fmt::format("listen tcp: address {}: too many colons in address", addr));
  if (impl_->opts.port < 0 || impl_->opts.port > 65535)
    return Error::New(fmt::format("listen tcp: address {}: invalid port", addr));
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(impl_->opts.port));
  } else {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(impl_->opts.port));
    } else {
      tcp::resolver resolver(impl_->io);
      auto results = resolver.resolve(host, std::to_string(impl_->opts.port), ec);
      if (ec || results.empty())
        return Error::FromCode(ec, fmt::format("listen tcp: lookup {}: {}", host, ec ? ec.message() : "no such host"));
      ep = results.begin()->endpoint();
    }
  }
  auto& a = impl_->acceptor;
  boost::system::error_code ec;
  a.open(ep.protocol(), ec);
  if (ec) return Error::FromCode(ec, fmt::format("listen tcp {}: socket: {}", addr, ec.message()));
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return Error::FromCode(ec, fmt::format("listen tcp {}: bind: {}", addr, ec.message()));
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::FromCode(ec, fmt::format("listen tcp {}: listen: {}", addr, ec.message()));
  return {};
}

Result<void> HttpServer::EnableTLS(const TLSSetup& setup) {
  auto ctx = MakeTLSContext(setup);
  if (!ctx) return ctx.error();
  impl_->tls = *ctx;
  impl_->http2 = setup.enableHTTP2;
  return {};
}

void HttpServer::Start(std::function<void(Error)> onListenerError) {
  auto& impl = *impl_;
  if (!impl.acceptOnEveryLoop()) {
    asio::co_spawn(impl.acceptor.get_executor(), impl.acceptLoop(impl.acceptor, nullptr, onListenerError),
                   [](std::exception_ptr e) { logStray(e); });
    return;
  }
  for (asio::io_context* loop : impl.workers) {
    if (loop == &impl.io) continue;
    boost::system::error_code ec;
    auto acceptor = std::make_unique<tcp::acceptor>(*loop);
    const int fd = ::dup(impl.acceptor.native_handle());
    if (fd >= 0) acceptor->assign(impl.acceptor.local_endpoint(ec).protocol(), fd, ec);
    if (fd < 0 || ec) {
      if (fd >= 0) ::close(fd);
      continue;  // out of descriptors: this loop takes no connections; the others serve them all
    }
    asio::co_spawn(*loop, impl.acceptLoop(*acceptor, loop, onListenerError), [](std::exception_ptr e) { logStray(e); });
    impl.loopAcceptors.push_back(std::move(acceptor));
  }
  asio::co_spawn(impl.io, impl.acceptLoop(impl.acceptor, &impl.io, onListenerError),
                 [](std::exception_ptr e) { logStray(e); });
}

void HttpServer::Shutdown(std::function<void()> done) {
  // Each acceptor is closed on its own loop's thread.
  for (auto& acceptor : impl_->loopAcceptors) {
    asio::post(acceptor->get_executor(), [impl = impl_, a = acceptor.get()] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_, done = std::move(done)]() mutable {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->tracker.Shutdown(std::move(done));
  });
}

unsigned short HttpServer::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace lumora::server::http
