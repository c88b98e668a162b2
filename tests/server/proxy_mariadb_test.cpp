// A real database through the proxy: MariaDB on a loopback port, the proxy handler with the real
// dialer and relay, and the test MySQL client speaking over a WebSocket as the browser's client does.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/server.hpp"
#include "config/state_manager.hpp"
#include "io/logger.hpp"
#include "server/connection_dialer.hpp"
#include "server/http/message.hpp"
#include "server/http/websocket.hpp"
#include "server/proxy.hpp"
#include "support/mariadb.hpp"
#include "support/mysql_client.hpp"
#include "support/ws_client.hpp"

namespace lumora::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Keeps every log line in memory at every level, so the test can require that the whole session
// logged nothing.
class StderrLogger final : public io::Logger {
 public:
  bool LogEnabled(int) const override { return true; }
  void WriteLogLine(int, const std::source_location&, std::string_view message) override {
    lines += std::string(message) + "\n";
  }
  std::string lines;
};

// Every id lookup fails, so the proxy can only be reached by hostname & port.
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
  // Accepts exactly one connection; serveOne then handles that single request and finishes.
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  http::BeastRequest breq;
  co_await beast::http::async_read(stream, buf, breq, asio::use_awaitable);
  Request req;
  req.Method = std::string(breq.method_string());
  const std::string target(breq.target());
  req.Target = target;
  // Splits the target at the first '?'. With no '?' the whole target is the path and the query is
  // empty.
  req.Path = target.substr(0, target.find('?'));
  req.Query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  req.Host = std::string(breq[beast::http::field::host]);
  for (const auto& f : breq) req.Headers.Add(std::string(f.name_string()), std::string(f.value()));
  Response res = co_await handler(req);
  // A handler that does not take the connection over aborts serveOne; its status and body reach
  // serverError through the co_spawn completion.
  if (!res.takeOver) throw std::runtime_error("proxy refused: " + std::to_string(res.Status) + " " + res.Body);
  // The upgrade happens only after the handler accepted. The WebSocket is then moved into
  // takeOver, which relays until the session ends.
  auto ws = co_await http::AcceptWebSocket(std::move(stream), breq);
  if (!ws) throw std::runtime_error("upgrade failed: " + ws.error().Message());
  co_await res.takeOver(std::move(*ws));
}

TEST(ProxyWithMariaDB, RunsAuthenticationAndQueriesThroughTheRelay) {
  testing::MariaDb db;
  // Fails at once with the reason if MariaDB could not be started.
  ASSERT_TRUE(db.Started()) << db.StartError();

  asio::io_context io;
  StderrLogger log;
  NoClusters state;
  const auto conf = config::NewServerConfig();
  auto dialer = NewConnectionDialer();
  Handler handler = ProxyHandler(log, *dialer, state, conf, 30s);
  // Port 0 lets the system pick a free port, which is read back when the client connects.
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});

  std::string serverError;
  // Any exception escaping serveOne lands in serverError, which is checked only after the server
  // thread has joined.
  asio::co_spawn(io, serveOne(acceptor, handler), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& err) {
      serverError = err.what();
    }
  });
  // Runs for at most 60 s; once serveOne finishes, io has no work left and run_for returns early.
  std::thread server([&] { io.run_for(60s); });

  std::vector<std::vector<std::string>> rows;
  bool done = false;
  try {
    lumora::testing::WsClient ws(30s);
    const auto port = acceptor.local_endpoint().port();
    // Connect returns an error code, so a truthy value means the handshake failed.
    const auto connected = ws.Connect(port, "/proxy?hostname=127.0.0.1&port=" + std::to_string(db.Port()));
    if (connected) throw std::runtime_error("handshake failed: " + connected.message());
    // The MySQL client reads relayed bytes and sends each of its writes as one binary WebSocket
    // message, as the browser's client does.
    lumora::testing::MySQLClient mysql([&] { return ws.ReadRelayed(); },
                                       [&](const std::string& bytes) {
                                         if (auto ec = ws.WriteBinary(bytes)) throw std::runtime_error(ec.message());
                                       });
    mysql.Login(lumora::testing::MariaDb::User, lumora::testing::MariaDb::Password, lumora::testing::MariaDb::Database);
    mysql.Query("CREATE TABLE items (id INT PRIMARY KEY, label VARCHAR(64) NOT NULL)");
    std::string insert = "INSERT INTO items VALUES ";
    // Row i is (i, 'item-' followed by i*7); for example, row 3 is (3,'item-21').
    for (int i = 0; i < 10000; ++i)
      insert += (i ? "," : "") + std::string("(") + std::to_string(i) + ",'item-" + std::to_string(i * 7) + "')";
    mysql.Query(insert);  // about 190 KB: many client frames, one backend stream
    rows = mysql.Query("SELECT id, label FROM items ORDER BY id");
    // A false error code means the close handshake completed cleanly.
    EXPECT_FALSE(ws.Close(websocket::close_code::normal));
    done = true;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // Joining first ensures the server thread no longer writes serverError or the log when they are
  // checked.
  server.join();
  EXPECT_EQ(serverError, "");
  ASSERT_TRUE(done);
  ASSERT_EQ(rows.size(), 10000u);
  // Spot-checks every 997th row: 0, 997, …, 9970, eleven rows in all.
  for (int i = 0; i < 10000; i += 997) {
    EXPECT_EQ(rows[i][0], std::to_string(i));
    EXPECT_EQ(rows[i][1], "item-" + std::to_string(i * 7));
  }
  // A normal session, from login to close, must log nothing.
  EXPECT_EQ(log.lines, "");
}

}  // namespace
}  // namespace lumora::server
