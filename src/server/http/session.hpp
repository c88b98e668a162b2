// The per-connection sessions: HTTP/1.1 over plain TCP or TLS, HTTP/2 over TLS. Heavy tier only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <memory>

#include "server/handler.hpp"
#include "server/http/conn_tracker.hpp"

namespace lumora::server::http {

struct SessionDeps {
  const Handler* handler;  // outlives every session
  ConnTracker* tracker;
  std::chrono::seconds readTimeout{10};
  std::chrono::seconds writeTimeout{10};
};

using TLSStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

boost::asio::awaitable<void> ServeHTTP1(boost::beast::tcp_stream stream, SessionDeps deps,
                                        std::shared_ptr<ConnTracker::Conn> conn);
boost::asio::awaitable<void> ServeHTTP1(TLSStream stream, SessionDeps deps, std::shared_ptr<ConnTracker::Conn> conn);
boost::asio::awaitable<void> ServeHTTP2(TLSStream stream, SessionDeps deps, std::shared_ptr<ConnTracker::Conn> conn);

}  // namespace lumora::server::http
