// The WebSocket upgrade and the relay, driven over loopback: our AcceptWebSocket and Relay on a
// thread of their own, the shared test WebSocket client and a plain TCP backend.
#include "server/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "io/logger.hpp"
#include "support/lines_log.hpp"
#include "server/http/websocket.hpp"
#include "support/loopback_backend.hpp"
#include "support/ws_client.hpp"

namespace lumora::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);


// One proxied connection on loopback: client <-> (AcceptWebSocket + Relay) <-> backend.
struct Loopback {
  asio::io_context io;
  lumora::testing::LinesLog log;
  tcp::acceptor front{io, {asio::ip::make_address("127.0.0.1"), 0}};
  lumora::testing::LoopbackBackend back;
  std::string upgradeError;
  std::thread server;

  ~Loopback() {
    io.stop();
    WaitRelayDone();
  }

  int Port() const { return front.local_endpoint().port(); }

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
    auto ws = co_await http::AcceptWebSocket(std::move(stream), req, buf.size());
    if (!ws) {
      upgradeError = ws.error().Message();
      co_return;
    }
    tcp::socket backend(io);
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(back.Port()));
    auto [connErr] = co_await backend.async_connect(to, nothrow);
    if (connErr) co_return;
    co_await Relay(std::move(*ws), std::move(backend), log, pingAfter);
  }

  // Serves one connection on a thread of its own, for at most 10 s.
  void Start(std::chrono::milliseconds pingAfter = 30000ms) {
    asio::co_spawn(io, serveOne(pingAfter), asio::detached);
    server = std::thread([this] { io.run_for(10s); });
  }

  // Returns once the relay has ended (the serving thread then runs out of work), within 10 s.
  void WaitRelayDone() {
    if (server.joinable()) server.join();
  }
};

// A client connected through the relay, and the backend's side of its connection.
struct Relayed {
  explicit Relayed(Loopback& lb, std::chrono::milliseconds limit = 10s) : client(limit) {
    const auto ec = client.Connect(lb.Port(), "/proxy");
    EXPECT_FALSE(ec) << ec.message();
    if (!ec) backend = lb.back.Accept();
    EXPECT_TRUE(backend) << "the backend was not dialled";
  }
  explicit operator bool() const { return backend != nullptr; }
  lumora::testing::WsClient client;
  std::unique_ptr<lumora::testing::BackendConnection> backend;
};

// A valid handshake with the key of RFC 6455 4.2.2's example.
constexpr std::string_view upgradeRequest =
    "GET /proxy HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(Relay, BackendBurstArrivesInOrderInMessagesOfAtMost32768Bytes) {
  Loopback lb;
  lb.Start();
  Relayed r(lb);
  ASSERT_TRUE(r);
  const std::string burst = pattern(100000);
  ASSERT_TRUE(r.backend->Send(burst));
  std::string got;
  while (got.size() < burst.size()) {
    const auto msg = r.client.Read();
    EXPECT_FALSE(msg.ec) << msg.ec.message();
    if (msg.ec) break;
    EXPECT_TRUE(msg.binary);
    EXPECT_LE(msg.data.size(), RelayReadBytes);
    got += msg.data;
  }
  EXPECT_EQ(got, burst);
}

// Several MiB against a client that stops reading for a while: the relay must wait on the full
// socket with part of a message written, and lose or reorder nothing when the client reads again.
TEST(Relay, BackendFloodSurvivesAClientThatPausesReading) {
  Loopback lb;
  lb.Start();
  Relayed r(lb);
  ASSERT_TRUE(r);
  const std::string flood = pattern(6 << 20);
  std::thread sender([&] { EXPECT_TRUE(r.backend->Send(flood)); });
  std::this_thread::sleep_for(300ms);  // every buffer on the way fills up
  std::string got;
  while (got.size() < flood.size()) {
    const auto msg = r.client.Read();
    ASSERT_FALSE(msg.ec) << msg.ec.message();
    ASSERT_LE(msg.data.size(), RelayReadBytes);
    got += msg.data;
  }
  sender.join();
  EXPECT_TRUE(got == flood) << "the relayed bytes differ from the backend's";
}

TEST(Relay, ClientMessagesReachTheBackendAsOneStream) {
  Loopback lb;
  lb.Start();
  Relayed r(lb);
  ASSERT_TRUE(r);
  std::string sent;
  for (std::size_t size : {0, 1, 1023, 1024, 1025, 32768, 100000, 5}) {
    const std::string m = pattern(size);
    ASSERT_FALSE(r.client.WriteBinary(m));
    sent += m;
  }
  EXPECT_EQ(r.backend->Receive(sent.size()), sent);
}

TEST(Relay, AnswersPingsAndPingsTheClientWhenTheBackendIsSilent) {
  Loopback lb;
  lb.Start(50ms);
  // No data comes: the read only sees control frames until the client's time limit stops it.
  Relayed r(lb, 300ms);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r.client.Ping("abc"));
  EXPECT_EQ(r.client.Read().ec, asio::error::timed_out);
  auto events = r.client.Controls();
  events.resize(std::max<std::size_t>(events.size(), 3));
  EXPECT_EQ(events[0], "pong:abc");
  EXPECT_EQ(events[1], "ping:");
  EXPECT_EQ(events[2], "ping:");
}

struct EndCase {
  const char* name;
  std::function<void(lumora::testing::WsClient&, lumora::testing::BackendConnection&)> act;
  std::string wantLog;        // first lines of the log entries
  bool backendSeesEOF = true;
};

TEST(Relay, EndsAsTheCloseTableSays) {
  using lumora::testing::BackendConnection;
  using lumora::testing::WsClient;
  auto closeWith = [](std::uint16_t code) {
    return [code](WsClient& c, BackendConnection&) { EXPECT_FALSE(c.Close(websocket::close_reason(code))); };
  };
  const EndCase cases[] = {
      {"close 1000", closeWith(1000), ""},
      {"close 1001", closeWith(1001), ""},
      {"close 1011", closeWith(1011), ""},
      {"close 4000", closeWith(4000), "Proxy error: websocket: close 4000\n"},
      {"close without status",
       [](WsClient& c, BackendConnection&) { EXPECT_FALSE(c.Close(websocket::close_reason())); },
       "Proxy error: websocket: close 1005\n"},
      {"text message", [](WsClient& c, BackendConnection&) { EXPECT_FALSE(c.WriteText("select 1")); },
       "Proxy error: Non-binary message type detected from client: 1\n"},
      {"client vanishes", [](WsClient& c, BackendConnection&) { c.Drop(); }, "Proxy error: End of file\n"},
      {"backend closes",
       [](WsClient& c, BackendConnection& b) {
         b.Close();
         // The relay closes the TCP connection without a close frame.
         const auto msg = c.Read();
         EXPECT_NE(msg.ec, websocket::error::closed);
         EXPECT_TRUE(msg.ec);
       },
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb;
    lb.Start();
    Relayed r(lb);
    ASSERT_TRUE(r);
    c.act(r.client, *r.backend);
    if (c.backendSeesEOF) EXPECT_EQ(r.backend->Receive(1), "");  // end of stream, no stray bytes
    lb.WaitRelayDone();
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
    const std::string req(upgradeRequest);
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
  // Early bytes still on the socket at the upgrade, or already read with the request head.
  for (const bool withTheHead : {false, true}) {
    SCOPED_TRACE(withTheHead ? "read with the head" : "on the socket");
    Loopback lb;
    asio::co_spawn(lb.io, lb.serveOne(30000ms, withTheHead ? 0ms : 200ms), asio::detached);
    std::string reply;
    asio::co_spawn(lb.io, [&]() -> asio::awaitable<void> {
      tcp::socket s(lb.io);
      co_await s.async_connect(lb.front.local_endpoint(), asio::use_awaitable);
      const std::string req(upgradeRequest);
      if (withTheHead) {
        co_await asio::async_write(s, asio::buffer(req + "early"), asio::use_awaitable);
      } else {
        // The head and the early bytes in separate writes, so the server's read takes only the head.
        co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
        asio::steady_timer t(lb.io, 50ms);
        co_await t.async_wait(nothrow);
        co_await asio::async_write(s, asio::buffer(std::string("early")), asio::use_awaitable);
      }
      (void)co_await asio::async_read(s, asio::dynamic_buffer(reply), nothrow);
      lb.io.stop();
    }, asio::detached);
    lb.io.run_for(10s);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(lb.upgradeError, "websocket: client sent data before handshake is complete");
  }
}

// A client that writes frames byte by byte as the test makes them, for what no library client sends:
// odd cuts, interleaved control frames, protocol errors.
class RawClient {
 public:
  explicit RawClient(int port) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    socket_.set_option(tcp::no_delay(true));
    const timeval limit{5, 0};  // a broken relay fails the test instead of hanging it
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Send(upgradeRequest);
    boost::system::error_code ec;
    asio::read_until(socket_, asio::dynamic_buffer(in_), "\r\n\r\n", ec);
    in_.erase(0, in_.find("\r\n\r\n") + 4);
  }

  // A masked client frame: first byte as given (FIN, opcode), then length, key and payload.
  static std::string Frame(unsigned char first, std::string_view payload) {
    std::string f(1, static_cast<char>(first));
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xffff) {
      f += static_cast<char>(0xfe);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    } else {
      f += static_cast<char>(0xff);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((std::uint64_t(payload.size()) >> (8 * i)) & 0xff);
    }
    const char key[4] = {0x3c, 0x5a, char(0x81), 0x7e};
    f.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
  }

  void Send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }
  // One write per byte of the first n, then the rest at once.
  void SendCut(std::string_view bytes, std::size_t n) {
    for (std::size_t i = 0; i < std::min(n, bytes.size()); ++i) Send(bytes.substr(i, 1));
    if (n < bytes.size()) Send(bytes.substr(n));
  }

  // The next server frame as "opcode:payload", or "" once the connection has ended.
  std::string ReadFrame() {
    if (!need(2)) return "";
    const int opcode = in_[0] & 0x0f;
    std::size_t len = static_cast<unsigned char>(in_[1]) & 0x7f, head = 2;
    if (len == 126) {
      if (!need(4)) return "";
      len = (std::size_t(static_cast<unsigned char>(in_[2])) << 8) | static_cast<unsigned char>(in_[3]);
      head = 4;
    }
    if (!need(head + len)) return "";
    std::string frame = std::to_string(opcode) + ":" + in_.substr(head, len);
    in_.erase(0, head + len);
    return frame;
  }

 private:
  bool need(std::size_t n) {
    while (in_.size() < n) {
      char buf[4096];
      boost::system::error_code ec;
      const std::size_t got = socket_.read_some(asio::buffer(buf), ec);
      if (ec) return false;
      in_.append(buf, got);
    }
    return true;
  }

  asio::io_context io_;
  tcp::socket socket_{io_};
  std::string in_;
};

TEST(Relay, ReadsClientFramesHoweverTheyAreCutAndInterleaved) {
  Loopback lb;
  lb.Start();
  RawClient client(lb.Port());
  auto backend = lb.back.Accept();
  ASSERT_TRUE(backend);
  // A fragmented message with a ping inside, more small messages than one read hands out, a message
  // with a 16-bit and one with a 64-bit length, and an empty one.
  std::string frames = RawClient::Frame(0x02, "hello ") + RawClient::Frame(0x89, "p1") +
                       RawClient::Frame(0x00, "fragmented ") + RawClient::Frame(0x80, "world");
  std::string want = "hello fragmented world";
  for (int i = 0; i < 40; ++i) {
    const std::string small = "m" + std::to_string(i) + ";";
    frames += RawClient::Frame(0x82, small);
    want += small;
  }
  for (std::size_t size : {std::size_t(300), std::size_t(70000), std::size_t(0)}) {
    const std::string big = pattern(size);
    frames += RawClient::Frame(0x82, big);
    want += big;
  }
  client.SendCut(frames, 200);
  EXPECT_EQ(backend->Receive(want.size()), want);
  EXPECT_EQ(client.ReadFrame(), "10:p1");
  client.Send(RawClient::Frame(0x88, std::string("\x03\xe8", 2)));
  EXPECT_EQ(client.ReadFrame(), std::string("8:\x03\xe8", 4));
  EXPECT_EQ(backend->Receive(1), "");
  lb.WaitRelayDone();
  EXPECT_EQ(lb.log.Summary(), "");
}

TEST(Relay, AnswersAClientThatBreaksTheProtocolWithClose1002) {
  const std::string binary = RawClient::Frame(0x82, "before");
  std::string unmasked = RawClient::Frame(0x82, "x");
  unmasked[1] = 0x01;
  unmasked.erase(2, 4);
  unmasked[2] = 'x';
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unmasked frame", binary + unmasked},
      {"reserved bit", binary + RawClient::Frame(0xc2, "x")},
      {"continuation without a message", binary + RawClient::Frame(0x80, "x")},
      {"new message inside a fragmented one", binary + RawClient::Frame(0x02, "a") + RawClient::Frame(0x82, "b")},
      {"close with one byte", binary + RawClient::Frame(0x88, "\x03")},
      {"close with code 1005", binary + RawClient::Frame(0x88, "\x03\xed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb;
    lb.Start();
    RawClient client(lb.Port());
    auto backend = lb.back.Accept();
    ASSERT_TRUE(backend);
    client.Send(c.bytes);
    // What came before the fault still arrives, then the backend connection ends.
    const std::string got = backend->Receive(100);
    EXPECT_TRUE(got == "before" || got == "beforea") << got;
    EXPECT_EQ(client.ReadFrame(), std::string("8:\x03\xea", 4));
    EXPECT_EQ(client.ReadFrame(), "");
    lb.WaitRelayDone();
    EXPECT_EQ(lb.log.Summary(), "");
  }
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
