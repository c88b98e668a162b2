// Relaying one proxied connection: browser WebSocket on one side, the cluster's TCP connection on
// the other, until either ends; plus the process-wide relay figures for the metrics route.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace lumora::io {
class Logger;
}

namespace lumora::server {

namespace http {
class WebSocket;
}

// Each backend read of up to this many bytes goes to the browser as one binary message.
inline constexpr std::size_t RelayReadBytes = 32768;

// Relays until the first side ends, logs that end's error (if any) as "Proxy error", then closes the
// client and then the backend. Pings the client after every pingAfter of backend silence.
boost::asio::awaitable<void> Relay(std::unique_ptr<http::WebSocket> client, boost::asio::ip::tcp::socket backend,
                                   io::Logger& log, std::chrono::steady_clock::duration pingAfter);

// Counters only: relaxed atomics, no lock on the data path.
struct RelayStats {
  std::atomic<std::int64_t> OpenConnections{0};
  std::atomic<std::uint64_t> BytesClientToBackend{0};
  std::atomic<std::uint64_t> BytesBackendToClient{0};
  std::atomic<std::uint64_t> DialTimeouts{0};
  std::atomic<std::uint64_t> DialNetworkErrors{0};
  std::atomic<std::uint64_t> DialOtherErrors{0};
};

RelayStats& GlobalRelayStats();

// The figures above in the Prometheus text exposition format, HELP and TYPE lines included.
std::string RelayMetricsText(const RelayStats& stats = GlobalRelayStats());

}  // namespace lumora::server
