// Driving a handler in process: build a Request, run the handler's coroutine to its end, keep the
// log lines. For the API, Kerberos and sign-on tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "io/logger.hpp"
#include "server/handler.hpp"
#include "server/http/message.hpp"
#include "support/lines_log.hpp"

namespace lumora::server::testing {

using lumora::testing::LinesLog;


// method, target ("/api/x?a=1"), body, headers; the path is decoded as the server would.
inline Request MakeRequest(std::string method, std::string target, std::string body = "",
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.Method = std::move(method);
  req.Target = target;
  const auto q = target.find('?');
  req.Path = PathUnescape(target.substr(0, q));
  if (q != std::string::npos) req.Query = target.substr(q + 1);
  req.Host = "127.0.0.1:8080";
  req.Body = std::move(body);
  for (auto& [k, v] : headers) {
    if (EqualFold(k, "Host")) req.Host = v;
    req.Headers.Add(k, v);
  }
  req.Headers.Set("Host", req.Host);
  return req;
}

// Runs the handler on its own io_context thread and waits for its answer.
inline Response Serve(const Handler& handler, Request req) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<Response> { co_return co_await handler(req); }, boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace lumora::server::testing
