// ServeForever: route tree, cross-origin layer and access log, the listener, and the shutdown
// sequence driven by SIGINT. SIGTERM and every other signal keep their default effect.
#include "server/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/server.hpp"
#include "io/logger.hpp"
#include "server/access_log.hpp"
#include "server/cors.hpp"
#include "server/http/listener.hpp"
#include "server/router.hpp"
#include "server/static.hpp"

namespace lumora::server {

namespace asio = boost::asio;

Result<void> ServeForever(io::LoggerWriter& log, const config::ServerConfig& conf, config::IStateManager& state) {
  return ServeWithHooks(log, conf, state, {});
}

Result<void> ServeWithHooks(io::LoggerWriter& log, const config::ServerConfig& conf, config::IStateManager& state,
                            const ServeHooks& hooks) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  // From here on the first interrupt cancels serving instead of ending the process.
  asio::signal_set interrupts(io, SIGINT);

  const StaticBox& box = hooks.box ? *hooks.box : GetStaticBox();
  RouterResult routed = Router(log, state, conf, box);
  Handler serverHandler = WithAccessLog(WithCors(routed.handler, conf.CORSAllowedOrigins), log);

  http::HttpServer srv(io, serverHandler, http::ServerOptions{conf.Host, conf.Port});

  log.Logf("Listening on {}:{}", conf.Host, conf.Port);
  const bool https = conf.HTTPSEnabled();
  if (https) {
    log.Logf("HTTPS configuration detected, serving with HTTPS");
  } else {
    log.Logf("HTTPS configuration was not detected, serving with HTTP");
  }
  if (auto listened = srv.Listen(); !listened) {
    if (hooks.unregisterMetricsOnExit) routed.clean();
    return listened.error();  // at once, no shutdown sequence
  }
  if (https) {
    auto tls = srv.EnableTLS(http::TLSSetup{conf.GetTLSConfig(), conf.HTTPSCertificateFile,
                                            conf.HTTPSCertificateKeyFile, conf.EnableHTTP2, conf.TLSCipherSuites});
    if (!tls) {
      log.Logf("Shutting down due to the following error: {}", tls.error().Message());
      log.Logf("Closing connections");
      if (hooks.unregisterMetricsOnExit) routed.clean();
      return tls.error();
    }
  }

  std::mutex mu;
  bool finished = false;
  std::optional<Error> failure;
  auto finish = [&](std::optional<Error> err) {
    std::lock_guard lock(mu);
    if (finished) return;
    finished = true;
    failure = std::move(err);
    io.stop();
  };

  srv.Start([&](Error err) {
    // A listener error while serving ends the server at once.
    asio::post(io, [&, err] { finish(err); });
  });
  interrupts.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    log.Logf("Closing connections");
    // A second interrupt cuts the graceful shutdown short; a third one is not caught any more.
    interrupts.async_wait([&](const boost::system::error_code& ec2, int) {
      if (ec2) return;
      boost::system::error_code ignored;
      interrupts.clear(ignored);
      log.Logf("HTTP server Shutdown: {}", "context canceled");
      finish(std::nullopt);
    });
    srv.Shutdown([&] { asio::post(io, [&] { finish(std::nullopt); }); });
  });
  if (hooks.listening) hooks.listening(srv.Port());

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (hooks.unregisterMetricsOnExit) routed.clean();
  if (failure) return *failure;
  return {};
}

}  // namespace lumora::server
