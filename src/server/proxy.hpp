// The WebSocket-to-TCP proxy under the base URL's "proxy" path.
#pragma once

#include <chrono>
#include <optional>

#include "server/handler.hpp"

namespace lumora::io {
class Logger;
}
namespace lumora::config {
struct ServerConfig;
class IStateManager;
}  // namespace lumora::config

namespace lumora::server {

class IConnectionDialer;  // server/connection_dialer.hpp

// How long a dial may take before the browser gets a 504.
inline constexpr std::chrono::seconds proxyDialTimeout{60};

// Resolves the target, checks the WebSocket handshake, dials, and hands the upgraded connection to
// the relay. clientPingTimeout: an empty ping goes to the browser after this much backend silence.
// Every reference must outlive the handler.
Handler ProxyHandler(io::Logger& log, IConnectionDialer& dialer, config::IStateManager& state,
                     const config::ServerConfig& conf, std::chrono::seconds clientPingTimeout);
// The same with a process-wide ConnectionDialer.
Handler ProxyHandler(io::Logger& log, config::IStateManager& state, const config::ServerConfig& conf,
                     std::chrono::seconds clientPingTimeout);

struct Request;
struct Response;
// The handshake checks, in order, as a refusal to send (with "Sec-Websocket-Version: 13") and the
// reason to log; nothing for a valid same-origin opening handshake. No socket is touched.
struct HandshakeRefusal {
  int Status;
  const char* Reason;
};
std::optional<HandshakeRefusal> CheckHandshake(const Request& req);

}  // namespace lumora::server
