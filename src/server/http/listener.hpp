// HttpServer: the listening socket, the accept loop and the sessions it starts (HTTP/1.1, HTTPS,
// HTTP/2 over TLS), and the graceful shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/handler.hpp"
#include "server/http/tls.hpp"
#include "util/error.hpp"

namespace boost::asio {
class io_context;
}

namespace lumora::server::http {

struct ServerOptions {
  std::string host;
  int port = 0;
  std::chrono::seconds readTimeout{10};
  std::chrono::seconds writeTimeout{10};
};

class HttpServer {
 public:
  // io runs the acceptor; each connection goes to one of workers in turn and stays on it. Each
  // worker must be run by exactly one thread. With no workers, connections go to io on strands.
  HttpServer(boost::asio::io_context& io, Handler handler, ServerOptions opts,
             std::vector<boost::asio::io_context*> workers = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Resolves, binds and listens on "host:port"; every failure here is a listener error.
  Result<void> Listen();
  // Serves HTTPS from here on; errors: certificate or key unreadable, HTTP/2 refusing the suites.
  Result<void> EnableTLS(const TLSSetup& setup);
  // Starts accepting; onListenerError runs once if accepting fails for good.
  void Start(std::function<void(Error)> onListenerError);
  // Stops listening, closes idle connections, calls done once every busy one has finished.
  void Shutdown(std::function<void()> done);
  unsigned short Port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumora::server::http
