// Opening the TCP connection to a cluster for the proxy: resolve, connect, all within a deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace lumora::server {

class IConnectionDialer {
 public:
  virtual ~IConnectionDialer() = default;
  // Connects to host:port (an IPv6 literal in brackets) before the deadline.
  virtual boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Dial(
      std::string host, std::int64_t port, std::chrono::steady_clock::time_point deadline) = 0;
};

// The system resolver and a plain connect; no time limit beyond the caller's deadline.
class ConnectionDialer final : public IConnectionDialer {
 public:
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Dial(
      std::string host, std::int64_t port, std::chrono::steady_clock::time_point deadline) override;
};

std::unique_ptr<ConnectionDialer> NewConnectionDialer();

// What a failed dial tells the browser: 504, 502 or 500.
enum class DialFailure { Timeout, Network, Other };
DialFailure ClassifyDialError(const Error& err);

}  // namespace lumora::server
