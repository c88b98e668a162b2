// A real database through the proxy: MariaDB on a loopback port, the proxy handler with the real
// dialer and relay, and a small MySQL client (handshake, mysql_native_password, COM_QUERY) that
// speaks over a WebSocket as the browser's client does.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/server.hpp"
#include "config/state_manager.hpp"
#include "io/logger.hpp"
#include "server/connection_dialer.hpp"
#include "server/http/message.hpp"
#include "server/http/websocket.hpp"
#include "server/proxy.hpp"
#include "support/mariadb.hpp"

namespace lumora::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class StderrLogger final : public io::Logger {
 public:
  bool LogEnabled(int) const override { return true; }
  void WriteLogLine(int, const std::source_location&, std::string_view message) override {
    lines += std::string(message) + "\n";
  }
  std::string lines;
};

class NoClusters final : public config::IStateManager {
 public:
  Result<config::ClusterInfo> GetClusterInfo(const std::string&) override { return Error::New("none"); }
  void LinkToDisk(util::Fs&, std::string) override {}
  std::vector<config::ClusterInfo> Read() override { return {}; }
  Result<void> Reload() override { return {}; }
  Result<void> Transaction(const config::TransactionFunc&) override { return Error::New("read only"); }
};

// The part of the HTTP/1.1 session that matters here: one request, the handler, the take-over.
asio::awaitable<void> serveOne(tcp::acceptor& acceptor, Handler& handler) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  http::BeastRequest breq;
  co_await beast::http::async_read(stream, buf, breq, asio::use_awaitable);
  Request req;
  req.Method = std::string(breq.method_string());
  const std::string target(breq.target());
  req.Target = target;
  req.Path = target.substr(0, target.find('?'));
  req.Query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  req.Host = std::string(breq[beast::http::field::host]);
  for (const auto& f : breq) req.Headers.Add(std::string(f.name_string()), std::string(f.value()));
  Response res = co_await handler(req);
  if (!res.takeOver) throw std::runtime_error("proxy refused: " + std::to_string(res.Status) + " " + res.Body);
  auto ws = co_await http::AcceptWebSocket(std::move(stream), breq);
  if (!ws) throw std::runtime_error("upgrade failed: " + ws.error().Message());
  co_await res.takeOver(std::move(*ws));
}

// MySQL client/server protocol over the WebSocket's binary messages, seen as one byte stream.
class MySQLOverWebSocket {
 public:
  explicit MySQLOverWebSocket(websocket::stream<tcp::socket>& ws) : ws_(ws) { ws_.binary(true); }

  asio::awaitable<void> Login(const std::string& user, const std::string& password, const std::string& db) {
    auto [seq, greeting] = co_await readPacket();
    if (greeting.empty() || greeting[0] != 10) throw std::runtime_error("not a protocol 10 greeting");
    std::size_t at = greeting.find('\0', 1) + 1;  // after the server version
    at += 4;                                      // connection id
    std::string scramble = greeting.substr(at, 8);
    at += 8 + 1 + 2 + 1 + 2 + 2 + 1 + 10;         // filler, capabilities, charset, status, caps, length, reserved
    scramble += greeting.substr(at, 12);
    at += 13;
    const std::string plugin = greeting.substr(at, greeting.find('\0', at) - at);
    if (plugin != "mysql_native_password") throw std::runtime_error("unexpected auth plugin " + plugin);

    constexpr std::uint32_t caps = 0x1 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x20000 | 0x80000;
    std::string resp;
    appendInt(resp, caps, 4);
    appendInt(resp, 1 << 24, 4);
    resp.push_back(33);  // utf8_general_ci
    resp.append(23, '\0');
    resp += user + '\0';
    const std::string token = nativePassword(password, scramble);
    resp.push_back(static_cast<char>(token.size()));
    resp += token;
    resp += db + '\0';
    resp += "mysql_native_password";
    resp.push_back('\0');
    co_await writePacket(static_cast<std::uint8_t>(seq + 1), resp);
    auto [seq2, answer] = co_await readPacket();
    if (!answer.empty() && static_cast<unsigned char>(answer[0]) == 0xFE) {  // auth switch
      const std::size_t nul = answer.find('\0', 1);
      const std::string newScramble = answer.substr(nul + 1, 20);
      co_await writePacket(static_cast<std::uint8_t>(seq2 + 1), nativePassword(password, newScramble));
      std::tie(seq2, answer) = co_await readPacket();
    }
    check(answer);
  }

  // Rows of a result set as text cells; an OK packet gives no rows.
  asio::awaitable<std::vector<std::vector<std::string>>> Query(const std::string& sql) {
    co_await writePacket(0, "\x03" + sql);
    auto [seq, first] = co_await readPacket();
    check(first);
    std::vector<std::vector<std::string>> rows;
    if (first[0] == 0) co_return rows;
    std::size_t at = 0;
    const auto columns = lenenc(first, at);
    for (std::uint64_t i = 0; i < columns; ++i) co_await readPacket();
    co_await readPacket();  // EOF after the column definitions
    for (;;) {
      auto [s, row] = co_await readPacket();
      check(row);
      if (static_cast<unsigned char>(row[0]) == 0xFE && row.size() < 9) break;
      std::vector<std::string> cells;
      std::size_t pos = 0;
      for (std::uint64_t i = 0; i < columns; ++i) {
        const auto n = lenenc(row, pos);
        cells.push_back(row.substr(pos, n));
        pos += n;
      }
      rows.push_back(std::move(cells));
    }
    co_return rows;
  }

 private:
  static void appendInt(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  static std::uint64_t lenenc(const std::string& s, std::size_t& at) {
    const auto first = static_cast<unsigned char>(s[at++]);
    int bytes = first < 0xfb ? 0 : first == 0xfc ? 2 : first == 0xfd ? 3 : 8;
    if (bytes == 0) return first;
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(static_cast<unsigned char>(s[at++])) << (8 * i);
    return v;
  }
  static void check(const std::string& packet) {
    if (packet.empty()) throw std::runtime_error("empty packet");
    if (static_cast<unsigned char>(packet[0]) == 0xFF) throw std::runtime_error("server error: " + packet.substr(3));
  }
  // SHA1(password) XOR SHA1(scramble + SHA1(SHA1(password))).
  static std::string nativePassword(const std::string& password, const std::string& scramble) {
    if (password.empty()) return "";
    unsigned char h1[SHA_DIGEST_LENGTH], h2[SHA_DIGEST_LENGTH], h3[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), h1);
    SHA1(h1, sizeof h1, h2);
    std::string salted = scramble.substr(0, 20) + std::string(reinterpret_cast<char*>(h2), sizeof h2);
    SHA1(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(), h3);
    std::string out(SHA_DIGEST_LENGTH, '\0');
    for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) out[i] = static_cast<char>(h1[i] ^ h3[i]);
    return out;
  }

  asio::awaitable<std::string> readBytes(std::size_t n) {
    while (pending_.size() < n) {
      beast::flat_buffer msg;
      co_await ws_.async_read(msg, asio::use_awaitable);
      if (!ws_.got_binary()) throw std::runtime_error("non-binary message from the proxy");
      if (msg.size() > 32768) throw std::runtime_error("message longer than 32768 bytes");
      pending_ += beast::buffers_to_string(msg.data());
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    co_return out;
  }
  asio::awaitable<std::pair<std::uint8_t, std::string>> readPacket() {
    const std::string head = co_await readBytes(4);
    const std::size_t len = static_cast<unsigned char>(head[0]) | static_cast<unsigned char>(head[1]) << 8 |
                            static_cast<unsigned char>(head[2]) << 16;
    co_return std::pair{static_cast<std::uint8_t>(head[3]), co_await readBytes(len)};
  }
  asio::awaitable<void> writePacket(std::uint8_t seq, const std::string& body) {
    std::string packet;
    appendInt(packet, body.size(), 3);
    packet.push_back(static_cast<char>(seq));
    packet += body;
    co_await ws_.async_write(asio::buffer(packet), asio::use_awaitable);
  }

  websocket::stream<tcp::socket>& ws_;
  std::string pending_;
};

TEST(ProxyWithMariaDB, RunsAuthenticationAndQueriesThroughTheRelay) {
  testing::MariaDb db;
  ASSERT_TRUE(db.Started()) << db.StartError();

  asio::io_context io;
  StderrLogger log;
  NoClusters state;
  const auto conf = config::NewServerConfig();
  auto dialer = NewConnectionDialer();
  Handler handler = ProxyHandler(log, *dialer, state, conf, 30s);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, serveOne(acceptor, handler), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });

  std::vector<std::vector<std::string>> rows;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        websocket::stream<tcp::socket> ws(io);
        co_await ws.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await ws.async_handshake("127.0.0.1", "/proxy?hostname=127.0.0.1&port=" + std::to_string(db.Port()),
                                    asio::use_awaitable);
        MySQLOverWebSocket mysql(ws);
        co_await mysql.Login(testing::MariaDb::User, testing::MariaDb::Password, testing::MariaDb::Database);
        co_await mysql.Query("CREATE TABLE items (id INT PRIMARY KEY, label VARCHAR(64) NOT NULL)");
        std::string insert = "INSERT INTO items VALUES ";
        for (int i = 0; i < 10000; ++i)
          insert += (i ? "," : "") + std::string("(") + std::to_string(i) + ",'item-" + std::to_string(i * 7) + "')";
        co_await mysql.Query(insert);  // about 190 KB: many client frames, one backend stream
        rows = co_await mysql.Query("SELECT id, label FROM items ORDER BY id");
        co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(60s);
  ASSERT_TRUE(done);
  ASSERT_EQ(rows.size(), 10000u);
  for (int i = 0; i < 10000; i += 997) {
    EXPECT_EQ(rows[i][0], std::to_string(i));
    EXPECT_EQ(rows[i][1], "item-" + std::to_string(i * 7));
  }
  EXPECT_EQ(log.lines, "");
}

}  // namespace
}  // namespace lumora::server
