// The proxy handler: target, handshake and origin checks, dial, then the relay after the 101.
// Every refusal happens before anything is dialled, so a request that is not a valid same-origin
// handshake never makes the server open a TCP connection.
#include "server/proxy.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>

#include <memory>
#include <string_view>

#include "config/server.hpp"
#include "config/state_manager.hpp"
#include "io/logger.hpp"
#include "server/connection_dialer.hpp"
#include "server/http/message.hpp"
#include "server/http/websocket.hpp"
#include "server/jwt.hpp"
#include "server/metrics.hpp"
#include "server/relay.hpp"
#include "server/reply.hpp"

namespace lumora::server {
namespace {

namespace asio = boost::asio;

// Whether any comma-separated token of any field of that name equals want, ignoring case.
bool headerHasToken(const HeaderMap& headers, std::string_view name, std::string_view want) {
  for (const auto& value : headers.Values(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (EqualFold(token, want)) return true;
    }
  }
  return false;
}

// Same origin: no "Origin" at all, or one whose host (and port, if any) is the request's "Host".
bool sameOrigin(const Request& req) {
  const auto origins = req.Headers.Values("Origin");
  if (origins.empty()) return true;
  auto url = boost::urls::parse_uri_reference(origins.front());
  if (!url) return false;
  const auto authority = url->encoded_host_and_port();
  return EqualFold(std::string_view(authority.data(), authority.size()), req.Host);
}

const char* statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
  }
}

Response dialFailureReply(io::Logger& log, const Error& err) {
  log.Logf("{}", err.Wrap("Proxy error").Detailed());
  auto& stats = GlobalRelayStats();
  switch (ClassifyDialError(err)) {
    case DialFailure::Timeout:
      stats.DialTimeouts.fetch_add(1, std::memory_order_relaxed);
      return TextError(504, "504 gateway timeout");
    case DialFailure::Network:
      stats.DialNetworkErrors.fetch_add(1, std::memory_order_relaxed);
      return TextError(502, "502 bad gateway");
    case DialFailure::Other:
      break;
  }
  stats.DialOtherErrors.fetch_add(1, std::memory_order_relaxed);
  return TextError(500, "500 internal server error");
}

// The relay figures as one collector of the process-wide registry: open connections, bytes per
// direction, dial failures by kind.
class RelayCollector final : public Collector {
 public:
  std::string Name() const override { return "lumora_proxy"; }
  std::string Expose() const override { return RelayMetricsText(); }
};

void registerRelayMetrics() {
  static const bool registered = DefaultRegistry().Register(std::make_shared<RelayCollector>());
  (void)registered;  // a second route tree in the same process shares the first registration
}

IConnectionDialer& processDialer() {
  static auto dialer = NewConnectionDialer();
  return *dialer;
}

}  // namespace

std::optional<HandshakeRefusal> CheckHandshake(const Request& req) {
  if (req.Method != "GET") return HandshakeRefusal{405, "websocket: not a websocket handshake: request method is not GET"};
  if (!headerHasToken(req.Headers, "Connection", "upgrade"))
    return HandshakeRefusal{400, "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header"};
  if (!headerHasToken(req.Headers, "Upgrade", "websocket"))
    return HandshakeRefusal{400, "websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header"};
  if (!headerHasToken(req.Headers, "Sec-Websocket-Version", "13"))
    return HandshakeRefusal{400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  if (!sameOrigin(req)) return HandshakeRefusal{403, "websocket: 'Origin' header value not allowed"};
  if (req.Headers.Value("Sec-Websocket-Key").empty())
    return HandshakeRefusal{400, "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank"};
  return std::nullopt;
}

Handler ProxyHandler(io::Logger& log, IConnectionDialer& dialer, config::IStateManager& state,
                     const config::ServerConfig& conf, std::chrono::seconds clientPingTimeout) {
  registerRelayMetrics();
  return [&log, &dialer, &state, &conf, clientPingTimeout](Request& req) -> asio::awaitable<Response> {
    const auto deadline = std::chrono::steady_clock::now() + proxyDialTimeout;
    auto target = GetHostnamePort(state, ParseQuery(req.Query), conf);
    if (!target) co_return TextError(400, target.error().Message());

    if (auto refusal = CheckHandshake(req)) {
      log.Logf("{}", Error::New(refusal->Reason).Wrap("Proxy error").Detailed());
      Response res = TextError(refusal->Status, statusText(refusal->Status));
      res.Headers.Set("Sec-Websocket-Version", "13");
      co_return res;
    }

    auto backend = co_await dialer.Dial(target->Hostname, target->Port, deadline);
    if (!backend) co_return dialFailureReply(log, backend.error());

    // std::function needs a copyable callable; the socket is moved out on the one call. If the
    // upgrade fails the call never comes and the socket closes with the response.
    auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(*backend));
    // The session writes the 101 itself; the status stays 200, as the access log records a
    // taken-over connection.
    Response res;
    res.takeOver = [&log, socket, clientPingTimeout](std::unique_ptr<http::WebSocket> ws) {
      return Relay(std::move(ws), std::move(*socket), log, clientPingTimeout);
    };
    res.upgradeFailed = [&log](const Error& err) { log.Logf("{}", err.Wrap("Proxy error").Detailed()); };
    co_return res;
  };
}

Handler ProxyHandler(io::Logger& log, config::IStateManager& state, const config::ServerConfig& conf,
                     std::chrono::seconds clientPingTimeout) {
  return ProxyHandler(log, processDialer(), state, conf, clientPingTimeout);
}

}  // namespace lumora::server
