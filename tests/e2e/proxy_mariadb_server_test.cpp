// A real database behind the built server: MariaDB as a stored cluster, reached over the proxy by a
// MySQL client speaking through a WebSocket, as the browser's client does; and by a connection token.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/proxy_process.hpp"
#include "support/mariadb.hpp"
#include "support/mysql_client.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace lumora::e2e {
namespace {

using lumora::testing::MariaDb;
using lumora::testing::MySQLClient;
using lumora::testing::WsClient;
using namespace std::chrono_literals;

// The jwtSecret written into the server's configuration below; the second session's token is
// signed with it, so the server accepts that token.
const std::string secret = "e2e database secret";

// One database session over one proxied WebSocket.
struct Session {
  // ws is declared before mysql, so it is built (with its 30s argument) before the client whose
  // callbacks reach it through this; Connect must succeed before Login, which carries the MySQL
  // handshake over the relay.
  Session(int serverPort, const std::string& query) : ws(30s) {
    if (auto ec = ws.Connect(serverPort, "/proxy?" + query)) throw std::runtime_error("handshake: " + ec.message());
    mysql.Login(MariaDb::User, MariaDb::Password, MariaDb::Database);
  }
  WsClient ws;
  // Every packet the client writes goes out as one binary WebSocket message, since the proxy drops
  // a connection that sends text; reads take back the bytes the proxy relayed.
  MySQLClient mysql{[this] { return ws.ReadRelayed(); },
                    [this](const std::string& bytes) {
                      if (auto ec = ws.WriteBinary(bytes)) throw std::runtime_error("write: " + ec.message());
                    }};
};

TEST(ProxyServerWithMariaDB, RunsAuthenticationAndQueriesThroughTheBinary) {
  MariaDb db;
  ASSERT_TRUE(db.Started()) << db.StartError();
  lumora::testing::TempDir dir;
  ProxyServer s(dir, {{"mariadb", db.Port()}}, "jwtSecret = \"" + secret + "\"\n");
  ASSERT_TRUE(s.Ready()) << s.Output();

  // Declared outside the try so the checks below run after both sessions have closed, while a
  // thrown error fails the test with the server log attached.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<std::string>> counted;
  try {
    Session byId(s.Port(), "id=mariadb");
    byId.mysql.Query("CREATE TABLE items (id INT PRIMARY KEY, label VARCHAR(64) NOT NULL)");
    std::string insert = "INSERT INTO items VALUES ";
    for (int i = 0; i < 10000; ++i)
      insert += (i ? "," : "") + std::string("(") + std::to_string(i) + ",'item-" + std::to_string(i * 7) + "')";
    byId.mysql.Query(insert);  // about 190 KB in one statement: many frames, one backend stream
    rows = byId.mysql.Query("SELECT id, label FROM items ORDER BY id");
    EXPECT_FALSE(byId.ws.Close(boost::beast::websocket::close_code::normal));

    // The token names the same database by its endpoint instead of the stored id, so the second
    // session reads the table the first one wrote.
    const std::string token = SignToken("HS256", R"({"end":"127.0.0.1:)" + std::to_string(db.Port()) + R"(","nam":"db"})", secret);
    Session byToken(s.Port(), "id=" + token);
    counted = byToken.mysql.Query("SELECT COUNT(*), SUM(id) FROM items");
    EXPECT_FALSE(byToken.ws.Close(boost::beast::websocket::close_code::going_away));
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << s.Log();
  }
  ASSERT_EQ(rows.size(), 10000u);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(rows[i].size(), 2u);
    EXPECT_EQ(rows[i][0], std::to_string(i));
    EXPECT_EQ(rows[i][1], "item-" + std::to_string(i * 7));
  }
  // SUM(id) over 0..9999 is 9999 × 10000 / 2 = 49995000.
  EXPECT_EQ(counted, (std::vector<std::vector<std::string>>{{"10000", "49995000"}}));
  // Both closes, normal and going-away, end their relays without a proxy error in the log.
  EXPECT_EQ(s.Log().find("Proxy error"), std::string::npos) << s.Log();
}

}  // namespace
}  // namespace lumora::e2e
