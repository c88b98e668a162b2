// The WebSocket upgrade and the relay, driven over loopback: a Beast WebSocket client, our
// AcceptWebSocket on the accepted connection, and a plain TCP backend.
#include "server/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "io/logger.hpp"
#include "server/http/websocket.hpp"

namespace lumora::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

class CapturingLogger final : public io::Logger {
 public:
  bool LogEnabled(int) const override { return true; }
  void WriteLogLine(int, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The first line of each log entry (the message without its stack).
  std::string Summary() {
    std::string out;
    for (const auto& l : Lines()) out += l.substr(0, l.find('\n')) + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One proxied connection on loopback: client <-> (AcceptWebSocket + Relay) <-> backend.
struct Loopback {
  asio::io_context io;
  CapturingLogger log;
  tcp::acceptor front{io, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::acceptor back{io, {asio::ip::make_address("127.0.0.1"), 0}};
  bool relayDone = false;
  std::string upgradeError;

  // Accepts one client, upgrades it, dials the backend and relays.
  // upgradeAfter: a pause between reading the request and the upgrade, for bytes to arrive in.
  asio::awaitable<void> serveOne(std::chrono::milliseconds pingAfter, std::chrono::milliseconds upgradeAfter = 0ms) {
    auto [ec, sock] = co_await front.async_accept(nothrow);
    if (ec) co_return;
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    http::BeastRequest req;
    auto [readErr, n] = co_await beast::http::async_read(stream, buf, req, nothrow);
    if (readErr) co_return;
    if (upgradeAfter > 0ms) {
      asio::steady_timer pause(io, upgradeAfter);
      co_await pause.async_wait(nothrow);
    }
    auto ws = co_await http::AcceptWebSocket(std::move(stream), req);
    if (!ws) {
      upgradeError = ws.error().Message();
      relayDone = true;
      co_return;
    }
    tcp::socket backend(io);
    auto [connErr] = co_await backend.async_connect(back.local_endpoint(), nothrow);
    if (connErr) co_return;
    co_await Relay(std::move(*ws), std::move(backend), log, pingAfter);
    relayDone = true;
  }

  // Runs test against a fresh connection; fails the test if it is not done within 10 s.
  void Run(std::function<asio::awaitable<void>(websocket::stream<tcp::socket>&, tcp::socket&)> test,
           std::chrono::milliseconds pingAfter = 30000ms) {
    asio::co_spawn(io, serveOne(pingAfter), asio::detached);
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          websocket::stream<tcp::socket> client(io);
          co_await client.next_layer().async_connect(front.local_endpoint(), asio::use_awaitable);
          co_await client.async_handshake("127.0.0.1", "/proxy", asio::use_awaitable);
          auto [ec, backend] = co_await back.async_accept(nothrow);
          EXPECT_FALSE(ec);
          co_await test(client, backend);
          finished = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run_for(10s);
    EXPECT_TRUE(finished) << "the test did not finish in time";
  }

  // Drives the io_context from inside a test until the relay has ended.
  asio::awaitable<void> waitRelayDone() {
    asio::steady_timer t(io);
    for (int i = 0; i < 1000 && !relayDone; ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(nothrow);
    }
    EXPECT_TRUE(relayDone);
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(Relay, BackendBurstArrivesInOrderInMessagesOfAtMost32768Bytes) {
  Loopback lb;
  lb.Run([&](auto& client, tcp::socket& backend) -> asio::awaitable<void> {
    const std::string burst = pattern(100000);
    co_await asio::async_write(backend, asio::buffer(burst), asio::use_awaitable);
    std::string got;
    while (got.size() < burst.size()) {
      beast::flat_buffer msg;
      auto [ec, n] = co_await client.async_read(msg, nothrow);
      EXPECT_FALSE(ec) << ec.message();
      if (ec) break;
      EXPECT_TRUE(client.got_binary());
      EXPECT_LE(n, RelayReadBytes);
      got += beast::buffers_to_string(msg.data());
    }
    EXPECT_EQ(got, burst);
  });
}

TEST(Relay, ClientMessagesReachTheBackendAsOneStream) {
  Loopback lb;
  lb.Run([&](auto& client, tcp::socket& backend) -> asio::awaitable<void> {
    client.binary(true);
    std::string sent;
    for (std::size_t size : {0, 1, 1023, 1024, 1025, 32768, 100000, 5}) {
      const std::string m = pattern(size);
      co_await client.async_write(asio::buffer(m), asio::use_awaitable);
      sent += m;
    }
    std::string got(sent.size(), '\0');
    co_await asio::async_read(backend, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, sent);
  });
}

TEST(Relay, AnswersPingsAndPingsTheClientWhenTheBackendIsSilent) {
  Loopback lb;
  lb.Run(
      [&](auto& client, tcp::socket&) -> asio::awaitable<void> {
        std::vector<std::string> events;
        client.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
          events.push_back((kind == websocket::frame_type::ping ? "ping:" : "pong:") + std::string(payload));
        });
        co_await client.async_ping("abc", asio::use_awaitable);
        beast::flat_buffer msg;
        // No data comes: the read only sees control frames until the test's own timer stops it.
        asio::steady_timer stop(client.get_executor(), 300ms);
        stop.async_wait([&](auto) { beast::get_lowest_layer(client).cancel(); });
        (void)co_await client.async_read(msg, nothrow);
        events.resize(std::max<std::size_t>(events.size(), 3));
        EXPECT_EQ(events[0], "pong:abc");
        EXPECT_EQ(events[1], "ping:");
        EXPECT_EQ(events[2], "ping:");
      },
      50ms);
}

struct EndCase {
  const char* name;
  std::function<asio::awaitable<void>(websocket::stream<tcp::socket>&, tcp::socket&)> act;
  std::string wantLog;        // first lines of the log entries
  bool backendSeesEOF = true;
};

TEST(Relay, EndsAsTheCloseTableSays) {
  auto closeWith = [](std::uint16_t code) {
    return [code](websocket::stream<tcp::socket>& c, tcp::socket&) -> asio::awaitable<void> {
      co_await c.async_close(websocket::close_reason(code), asio::use_awaitable);
    };
  };
  const EndCase cases[] = {
      {"close 1000", closeWith(1000), ""},
      {"close 1001", closeWith(1001), ""},
      {"close 1011", closeWith(1011), ""},
      {"close 4000", closeWith(4000), "Proxy error: websocket: close 4000\n"},
      {"close without status",
       [](websocket::stream<tcp::socket>& c, tcp::socket&) -> asio::awaitable<void> {
         co_await c.async_close(websocket::close_reason(), asio::use_awaitable);
       },
       "Proxy error: websocket: close 1005\n"},
      {"text message",
       [](websocket::stream<tcp::socket>& c, tcp::socket&) -> asio::awaitable<void> {
         c.text(true);
         co_await c.async_write(asio::buffer(std::string("select 1")), asio::use_awaitable);
       },
       "Proxy error: Non-binary message type detected from client: 1\n"},
      {"client vanishes",
       [](websocket::stream<tcp::socket>& c, tcp::socket&) -> asio::awaitable<void> {
         c.next_layer().close();
         co_return;
       },
       "Proxy error: End of file\n"},
      {"backend closes",
       [](websocket::stream<tcp::socket>& c, tcp::socket& b) -> asio::awaitable<void> {
         b.close();
         beast::flat_buffer msg;
         auto [ec, n] = co_await c.async_read(msg, nothrow);
         // The relay closes the TCP connection without a close frame.
         EXPECT_NE(ec, websocket::error::closed);
         EXPECT_TRUE(ec);
       },
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb;
    lb.Run([&](auto& client, tcp::socket& backend) -> asio::awaitable<void> {
      co_await c.act(client, backend);
      if (c.backendSeesEOF) {
        char byte;
        auto [ec, n] = co_await backend.async_read_some(asio::buffer(&byte, 1), nothrow);
        EXPECT_EQ(ec, asio::error::eof);
      }
      co_await lb.waitRelayDone();
    });
    EXPECT_EQ(lb.log.Summary(), c.wantLog);
  }
}

// RFC 6455 4.2.2; nothing else in the reply, in particular no "Server".
TEST(AcceptWebSocket, RepliesWithExactlyTheThreeHeaders) {
  Loopback lb;
  asio::co_spawn(lb.io, lb.serveOne(30000ms), asio::detached);
  std::string reply;
  asio::co_spawn(lb.io, [&]() -> asio::awaitable<void> {
    tcp::socket s(lb.io);
    co_await s.async_connect(lb.front.local_endpoint(), asio::use_awaitable);
    const std::string req =
        "GET /proxy HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(reply), "\r\n\r\n", nothrow);
    EXPECT_FALSE(ec);
    lb.io.stop();
  }, asio::detached);
  lb.io.run_for(10s);
  EXPECT_EQ(reply,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(AcceptWebSocket, RefusesAClientThatSendsBeforeTheUpgrade) {
  Loopback lb;
  asio::co_spawn(lb.io, lb.serveOne(30000ms, 200ms), asio::detached);
  std::string reply;
  asio::co_spawn(lb.io, [&]() -> asio::awaitable<void> {
    tcp::socket s(lb.io);
    co_await s.async_connect(lb.front.local_endpoint(), asio::use_awaitable);
    const std::string req =
        "GET /proxy HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    // The head and the early bytes in separate writes, so the server's read takes only the head.
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    asio::steady_timer t(lb.io, 50ms);
    co_await t.async_wait(nothrow);
    co_await asio::async_write(s, asio::buffer(std::string("early")), asio::use_awaitable);
    (void)co_await asio::async_read(s, asio::dynamic_buffer(reply), nothrow);
    lb.io.stop();
  }, asio::detached);
  lb.io.run_for(10s);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(lb.upgradeError, "websocket: client sent data before handshake is complete");
}

TEST(RelayMetricsText, ExposesTheRelayFigures) {
  RelayStats s;
  s.OpenConnections = 3;
  s.BytesClientToBackend = 10;
  s.BytesBackendToClient = 20;
  s.DialTimeouts = 1;
  s.DialNetworkErrors = 2;
  const std::string text = RelayMetricsText(s);
  EXPECT_NE(text.find("lumora_proxy_open_connections 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lumora_proxy_relayed_bytes_total{direction=\"client_to_backend\"} 10\n"), std::string::npos);
  EXPECT_NE(text.find("lumora_proxy_relayed_bytes_total{direction=\"backend_to_client\"} 20\n"), std::string::npos);
  EXPECT_NE(text.find("lumora_proxy_dial_failures_total{kind=\"network\"} 2\n"), std::string::npos);
}

}  // namespace
}  // namespace lumora::server
