// The proxy handler before the upgrade: target errors, handshake and origin refusals, dial
// failures, and that nothing is dialled unless the request is a valid same-origin handshake.
#include "server/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/server.hpp"
#include "config/state_manager.hpp"
#include "io/logger.hpp"
#include "support/lines_log.hpp"
#include "server/connection_dialer.hpp"
#include "server/http/message.hpp"
#include "server/metrics.hpp"

namespace lumora::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;


// Counts dials and answers each with a fixed failure or the real dialer.
class CountingDialer final : public IConnectionDialer {
 public:
  // An empty failWith makes every dial real.
  explicit CountingDialer(std::optional<Error> failWith = std::nullopt) : failWith_(std::move(failWith)) {}
  asio::awaitable<Result<tcp::socket>> Dial(std::string host, std::int64_t port,
                                            std::chrono::steady_clock::time_point deadline) override {
    ++Dials;
    // With a failure injected, no socket is opened at all.
    if (failWith_) co_return *failWith_;
    co_return co_await real_.Dial(std::move(host), port, deadline);
  }
  // Counted before either branch, so any refusal that happens before dialling leaves this at 0.
  int Dials = 0;

 private:
  std::optional<Error> failWith_;
  ConnectionDialer real_;
};

class OneCluster final : public config::IStateManager {
 public:
  Result<config::ClusterInfo> GetClusterInfo(const std::string&) override { return Error::New("unused"); }
  void LinkToDisk(util::Fs&, std::string) override {}
  std::vector<config::ClusterInfo> Read() override {
    return {config::ClusterInfo{.ID = "c1", .Name = "one", .Hostname = "127.0.0.1", .Port = port}};
  }
  Result<void> Reload() override { return {}; }
  Result<void> Transaction(const config::TransactionFunc&) override { return Error::New("read only"); }
  // Defaults to 1; the handover test points it at a live listener.
  std::int64_t port = 1;
};

// A minimal valid upgrade. The Host header matches r.Host, which the origin check compares
// against. The Connection header lists Upgrade among other tokens, so the check must find it as
// one token among several.
Request handshake(std::string query) {
  Request r;
  r.Method = "GET";
  r.Query = std::move(query);
  r.Host = "lumora.test:8080";
  r.Headers.Add("Host", "lumora.test:8080");
  r.Headers.Add("Connection", "keep-alive, Upgrade");
  r.Headers.Add("Upgrade", "websocket");
  r.Headers.Add("Sec-WebSocket-Version", "13");
  r.Headers.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  return r;
}

// Runs the handler coroutine to completion on a private io_context; with use_future, get()
// rethrows anything the coroutine threw.
Response call(Handler& h, Request& req) {
  asio::io_context io;
  auto f = asio::co_spawn(io, h(req), asio::use_future);
  io.run();
  return f.get();
}

// Each case breaks a valid handshake in exactly one way. Resolving the target comes first: its 400
// logs nothing.
TEST(ProxyHandler, RefusesBeforeDiallingAnythingThatIsNotAValidSameOriginHandshake) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    int status;
    std::string body, logged;
  };
  // without removes a header and set overwrites one; both return edits to apply to the request.
  auto without = [](const char* h) { return [h](Request& r) { r.Headers.Del(h); }; };
  auto set = [](const char* h, const char* v) { return [h, v](Request& r) { r.Headers.Set(h, v); }; };
  // Origin must match scheme, host and port; another port on the same host and the literal "null"
  // are both forbidden.
  const Case cases[] = {
      {"target unresolved", [](Request& r) { r.Query = "id=nope"; }, 400, "no cluster with id `nope` found\n", ""},
      {"POST", [](Request& r) { r.Method = "POST"; }, 405, "Method Not Allowed\n",
       "Proxy error: websocket: not a websocket handshake: request method is not GET\n"},
      {"plain GET", [](Request& r) { r.Headers = HeaderMap(); r.Headers.Add("Host", r.Host); }, 400, "Bad Request\n",
       "Proxy error: websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header\n"},
      {"no Upgrade", without("Upgrade"), 400, "Bad Request\n",
       "Proxy error: websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header\n"},
      {"version 8", set("Sec-WebSocket-Version", "8"), 400, "Bad Request\n",
       "Proxy error: websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header\n"},
      {"other site", set("Origin", "https://evil.example"), 403, "Forbidden\n",
       "Proxy error: websocket: 'Origin' header value not allowed\n"},
      {"same host, other port", set("Origin", "http://lumora.test:9090"), 403, "Forbidden\n",
       "Proxy error: websocket: 'Origin' header value not allowed\n"},
      {"null origin", set("Origin", "null"), 403, "Forbidden\n",
       "Proxy error: websocket: 'Origin' header value not allowed\n"},
      {"no key", without("Sec-WebSocket-Key"), 400, "Bad Request\n",
       "Proxy error: websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank\n"},
      {"blank key", set("Sec-WebSocket-Key", ""), 400, "Bad Request\n",
       "Proxy error: websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumora::testing::LinesLog log;
    CountingDialer dialer;
    OneCluster state;
    const auto conf = config::NewServerConfig();
    Handler h = ProxyHandler(log, dialer, state, conf, std::chrono::seconds(30));
    Request req = handshake("id=c1");
    // The edit is applied after the valid handshake is built, so exactly one thing differs.
    c.change(req);
    Response res = call(h, req);
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Body, c.body);
    EXPECT_EQ(log.Summary(), c.logged);
    EXPECT_EQ(dialer.Dials, 0);
    EXPECT_FALSE(res.takeOver);
    // Excludes only the unresolved-target case (400 with an empty log); every handshake refusal
    // advertises version 13.
    if (c.status != 400 || !c.logged.empty()) EXPECT_EQ(res.Headers.Value("Sec-Websocket-Version"), "13");
    EXPECT_EQ(res.Headers.Value("Content-Type"), "text/plain; charset=utf-8");
  }
}

// A missing origin, an exact match, and one differing only in the case of scheme and host all pass
// every check and reach the dialer.
TEST(ProxyHandler, AcceptsTheSameOriginOrNone) {
  for (const char* origin : {"", "http://lumora.test:8080", "HTTPS://LUMORA.TEST:8080"}) {
    SCOPED_TRACE(origin);
    lumora::testing::LinesLog log;
    // An injected refusal avoids a real connection; the expected 502 shows how such a refusal is
    // answered.
    CountingDialer dialer(Error::FromCode(make_error_code(asio::error::connection_refused)));
    OneCluster state;
    const auto conf = config::NewServerConfig();
    Handler h = ProxyHandler(log, dialer, state, conf, std::chrono::seconds(30));
    Request req = handshake("id=c1");
    if (*origin) req.Headers.Set("Origin", origin);
    Response res = call(h, req);
    EXPECT_EQ(dialer.Dials, 1);  // passed every check, then dialled
    EXPECT_EQ(res.Status, 502);
  }
}

TEST(ProxyHandler, AnswersDialFailuresByTheirKind) {
  // A port with nothing listening: bind one, note it, close it.
  asio::io_context io;
  // Binding and then closing frees the port, so a connection to it should be refused.
  tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto closedPort = probe.local_endpoint().port();
  probe.close();
  struct Case {
    std::string query;
    std::optional<Error> injected;
    int status;
    std::string body;
  };
  // Refused, negative and out-of-range ports and an IPv6 host all give 502 through the real
  // dialer. An injected timeout gives 504, and any other error gives 500.
  const Case cases[] = {
      {"hostname=127.0.0.1&port=" + std::to_string(closedPort), std::nullopt, 502, "502 bad gateway\n"},
      {"hostname=127.0.0.1&port=-1", std::nullopt, 502, "502 bad gateway\n"},
      {"hostname=127.0.0.1&port=70000", std::nullopt, 502, "502 bad gateway\n"},
      {"hostname=::1&port=3306", std::nullopt, 502, "502 bad gateway\n"},
      {"id=c1", Error::FromCode(make_error_code(asio::error::timed_out)), 504, "504 gateway timeout\n"},
      {"id=c1", Error::New("out of file descriptors, say"), 500, "500 internal server error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    lumora::testing::LinesLog log;
    CountingDialer dialer(c.injected);
    OneCluster state;
    const auto conf = config::NewServerConfig();
    Handler h = ProxyHandler(log, dialer, state, conf, std::chrono::seconds(30));
    Request req = handshake(c.query);
    Response res = call(h, req);
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Body, c.body);
    // Whatever the kind, the log entry must begin with "Proxy error: ".
    EXPECT_EQ(log.Summary().rfind("Proxy error: ", 0), 0u) << log.Summary();
  }
}

// The deadline is already reached when Dial starts, so it must report a timeout even though the
// listener would accept.
TEST(ConnectionDialer, TimesOutAtTheDeadline) {
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  ConnectionDialer dialer;
  const auto port = listener.local_endpoint().port();
  // The socket result is not default-constructible, so the coroutine gives the kind instead.
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::optional<DialFailure>> {
        auto got = co_await dialer.Dial("127.0.0.1", port, std::chrono::steady_clock::now());
        if (got) co_return std::nullopt;
        co_return ClassifyDialError(got.error());
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(f.get(), DialFailure::Timeout);
}

// The listener never calls accept, but the TCP connect still completes through the kernel's
// backlog, so the dial succeeds.
TEST(ProxyHandler, DialsAValidHandshakeAndHandsOverTheConnection) {
  asio::io_context io;
  tcp::acceptor backend(io, {asio::ip::make_address("127.0.0.1"), 0});
  lumora::testing::LinesLog log;
  CountingDialer dialer;
  OneCluster state;
  state.port = backend.local_endpoint().port();
  const auto conf = config::NewServerConfig();
  Handler h = ProxyHandler(log, dialer, state, conf, std::chrono::seconds(30));
  Request req = handshake("id=c1");
  Response res = call(h, req);
  EXPECT_EQ(dialer.Dials, 1);
  // takeOver is returned but never run here, so no relaying takes place.
  EXPECT_TRUE(res.takeOver);
  EXPECT_EQ(log.Summary(), "");
  // The relay figures are on the metrics route once a proxy handler exists.
  const std::string metrics = DefaultRegistry().Gather();
  EXPECT_NE(metrics.find("# TYPE lumora_proxy_open_connections gauge"), std::string::npos);
  EXPECT_NE(metrics.find("lumora_proxy_dial_failures_total{kind=\"timeout\"}"), std::string::npos);
}

}  // namespace
}  // namespace lumora::server
