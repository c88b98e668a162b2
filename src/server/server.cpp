// ServeForever: route tree, cross-origin layer and access log, the listener, and the shutdown
// sequence driven by SIGINT. SIGTERM and every other signal keep their default effect.
#include "server/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <memory>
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
  // One event loop per core, each run by one thread; a connection lives on one loop from accept to
  // close, so its reads and writes never wait for a hand-over to another thread.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(1);
  std::vector<std::unique_ptr<asio::io_context>> extraLoops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::vector<asio::io_context*> workers{&io};
  for (unsigned i = 1; i < threads; ++i) {
    extraLoops.push_back(std::make_unique<asio::io_context>(1));
    keepRunning.push_back(asio::make_work_guard(*extraLoops.back()));
    workers.push_back(extraLoops.back().get());
  }
  // From here on the first interrupt cancels serving instead of ending the process.
  asio::signal_set interrupts(io, SIGINT);

  const StaticBox& box = hooks.box ? *hooks.box : GetStaticBox();
  RouterResult routed = Router(log, state, conf, box);
  Handler serverHandler = WithAccessLog(WithCors(routed.handler, conf.CORSAllowedOrigins), log);

  http::HttpServer srv(io, serverHandler, http::ServerOptions{conf.Host, conf.Port}, workers);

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
    for (auto* loop : workers) loop->stop();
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
  for (auto& loop : extraLoops) pool.emplace_back([&loop] { loop->run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (hooks.unregisterMetricsOnExit) routed.clean();
  if (failure) return *failure;
  return {};
}

}  // namespace lumora::server
