// The WebSocket proxy of the built server, from the outside: target resolution, refusals before the
// upgrade, the 101 reply, relaying both ways (also over TLS), how a relay ends, pings, the relay
// figures, the logs and the shutdown. The clusters are loopback backends run by the test, which
// count every connection made to them.
#include <gtest/gtest.h>

#include <boost/asio/ssl/error.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/proxy_process.hpp"
#include "support/loopback_backend.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace lumora::e2e {
namespace {

using lumora::testing::BackendConnection;
using lumora::testing::LoopbackBackend;
using lumora::testing::TempDir;
using lumora::testing::WsClient;
using lumora::testing::WssClient;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// The HMAC key that every valid token in these tests is signed with.
const std::string secret = "e2e connection secret";
// Configuration text that sets that key, so the server accepts tokens; servers built with an empty
// configuration or with disableClusterMutations have no key.
const std::string withSecret = "jwtSecret = \"" + secret + "\"\n";
const std::string sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455 1.3

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The four fields of a valid upgrade request, with no Origin, which passes; a request carrying
// them can only be refused for its target or its dial.
HeaderList handshakeHeaders() {
  return {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", sampleKey}};
}

// A port that nothing listens on.
int closedPort() { return FreePort(); }

// Letters 'a'..'z' that step by 7 and shift by one more every 251 bytes, so a dropped, repeated or
// misplaced chunk changes the data: i = 0 gives 'a', i = 1 gives 'h', i = 251 gives (1757 + 1) %
// 26 = 16, 'q'.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The log written since a mark, for the lines one step adds.
struct LogMark {
  // Takes the log's length at construction; Since returns what was appended after that point,
  // which holds because the server only appends to its log.
  explicit LogMark(const ProxyServer& s) : server(s), from(s.Log().size()) {}
  std::string Since() const { return server.Log().substr(from); }
  const ProxyServer& server;
  std::size_t from;
};

// Opens a relayed connection to the backend and takes the backend's side of it.
struct Relayed {
  // The test's WebSocket end of the relay.
  WsClient client;
  // The connection the proxy dialled to the loopback backend, taken with Accept.
  std::unique_ptr<BackendConnection> backend;
};

// Returns nullptr after a non-fatal failure when either the upgrade or the dial is missing, so a
// loop can skip the case and a single test can ASSERT on the result.
std::unique_ptr<Relayed> connect(ProxyServer& s, LoopbackBackend& b, const std::string& query,
                                 const WsClient::Headers& headers = {}) {
  auto r = std::make_unique<Relayed>();
  const auto ec = r->client.Connect(s.Port(), "/proxy?" + query, headers);
  EXPECT_FALSE(ec) << query << ": " << ec.message();
  if (ec) return nullptr;
  // The proxy dials before it answers 101, so after a successful Connect a dialled connection is
  // already waiting here.
  r->backend = b.Accept();
  EXPECT_TRUE(r->backend) << query << ": the backend was not dialled";
  if (!r->backend) return nullptr;
  return r;
}

// Every refusal of the target is a 400 with one plain-text line, is not logged as a proxy error,
// and happens before any dial.
TEST(ProxyServer, AnswersEachUnresolvableTargetWith400AndDialsNothing) {
  TempDir dir;
  LoopbackBackend backend;
  ProxyServer s(dir, {{"echo", backend.Port()}}, withSecret);
  ASSERT_TRUE(s.Ready()) << s.Output();
  const std::string echoEnd = "127.0.0.1:" + std::to_string(backend.Port());
  const std::string jwtFailed = "failed to get cluster info from jwt: ";
  const std::string invalidJWT = jwtFailed + "failed to parse and validate jwt: ";
  struct Case { std::string name, query, want; };
  // first id counts: only the first id is looked up, even when a later one exists. two dots: a.b.c
  // is still looked up as a stored id. port not a number: a hostname and port take precedence over
  // a valid id. Both IPv6 endpoint forms, bare and bracketed, are refused, and a 41-character name
  // exceeds the limit of 40.
  const Case cases[] = {
      {"no parameters", "", "invalid params, must specify either connectionID or hostname & port"},
      {"hostname only", "hostname=127.0.0.1", "invalid params, must specify either connectionID or hostname & port"},
      {"port only", "port=3306", "invalid params, must specify either connectionID or hostname & port"},
      {"empty id", "id=&hostname=127.0.0.1", "invalid params, must specify either connectionID or hostname & port"},
      {"unknown id", "id=nope", "no cluster with id `nope` found"},
      {"first id counts", "id=nope&id=echo", "no cluster with id `nope` found"},
      {"two dots, not a token", "id=a.b.c", "no cluster with id `a.b.c` found"},
      {"port not a number", "hostname=127.0.0.1&port=abc&id=echo",
       "failed to parse port as integer: parsing \"abc\": invalid syntax"},
      {"other secret", "id=" + SignToken("HS256", R"({"end":")" + echoEnd + R"("})", "not the secret"),
       invalidJWT + "signature is invalid"},
      {"expired", "id=" + SignToken("HS256", R"({"end":")" + echoEnd + R"(","exp":)" + std::to_string(UnixNow() - 60) + "}", secret),
       invalidJWT + "token is expired"},
      {"not yet valid",
       "id=" + SignToken("HS256", R"({"end":")" + echoEnd + R"(","nbf":)" + std::to_string(UnixNow() + 3600) + "}", secret),
       invalidJWT + "token is not valid yet"},
      {"alg none", "id=" + SignToken("none", R"({"end":")" + echoEnd + R"("})", secret),
       invalidJWT + "signing method not supported"},
      {"alg RS256", "id=" + SignToken("RS256", R"({"end":")" + echoEnd + R"("})", secret),
       invalidJWT + "signing method not supported"},
      {"empty endpoint", "id=" + SignToken("HS256", R"({"end":""})", secret), jwtFailed + "endpoint must not be empty"},
      {"endpoint without host", "id=" + SignToken("HS256", R"({"end":":3306"})", secret),
       jwtFailed + "endpoint must not be empty"},
      {"bare IPv6 endpoint", "id=" + SignToken("HS384", R"({"end":"::1"})", secret),
       jwtFailed + "endpoint must not be empty"},
      {"bracketed IPv6 endpoint", "id=" + SignToken("HS512", R"({"end":"[::1]:3306"})", secret),
       jwtFailed + "failed to parse endpoint as `host:port`, port is not a number"},
      {"endpoint port not a number", "id=" + SignToken("HS256", R"({"end":"127.0.0.1:db"})", secret),
       jwtFailed + "failed to parse endpoint as `host:port`, port is not a number"},
      {"name too long", "id=" + SignToken("HS256", R"({"end":")" + echoEnd + R"(","nam":")" + std::string(41, 'n') + "\"}", secret),
       jwtFailed + "invalid cluster info object: the cluster name cannot be longer than 40 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogMark mark(s);
    // The handshake fields are valid, so the 400 can only come from the target.
    const HTTPReply r = s.Do("GET", "/proxy?" + c.query, handshakeHeaders());
    EXPECT_EQ(r.status, 400);
    // The body is the message followed by exactly one newline.
    EXPECT_EQ(r.body, c.want + "\n");
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    // Refusing a target is not logged as a proxy error.
    EXPECT_EQ(mark.Since().find("Proxy error"), std::string::npos) << mark.Since();
  }
  // No case reached the backend, not even one with a well-formed token.
  EXPECT_EQ(backend.Connections(), 0);
}

// Each accepted form of target reaches the one backend, once per case.
TEST(ProxyServer, ResolvesStoredIdsTestConnectionsAndTokens) {
  TempDir dir;
  LoopbackBackend backend;
  // other points at a closed port: a case that dialled it would fail with 502 instead of reaching
  // the backend, so these cases show which target wins.
  ProxyServer s(dir, {{"echo", backend.Port()}, {"other", closedPort()}}, withSecret);
  ASSERT_TRUE(s.Ready()) << s.Output();
  const std::string port = std::to_string(backend.Port());
  const std::string end = "127.0.0.1:" + port;
  const long long now = UnixNow();
  struct Case { std::string name, query; };
  // HS384 case: an empty name and unknown claims are accepted. HS512 case: text after the port in
  // the endpoint is ignored, and exp an hour ahead with nbf a minute behind keeps the token valid.
  const Case cases[] = {
      {"stored id", "id=echo"},
      {"first id counts", "id=echo&id=other"},
      {"test connection over id", "hostname=127.0.0.1&port=" + port + "&id=other"},
      {"signed port", "hostname=127.0.0.1&port=%2B" + port},
      {"HS256 token", "id=" + SignToken("HS256", R"({"end":")" + end + R"("})", secret)},
      {"HS384 token, other claims", "id=" + SignToken("HS384", R"({"end":")" + end + R"(","nam":"","usr":"u","env":"dev","x":1})", secret)},
      {"HS512 token within its times, extra pieces",
       "id=" + SignToken("HS512", R"({"end":")" + end + R"(:ignored","env":"s","exp":)" + std::to_string(now + 3600) +
                                      R"(,"nbf":)" + std::to_string(now - 60) + "}", secret)},
  };
  // Counts the cases that reached the backend, so a failed case is reported once by connect and
  // not a second time by the total.
  int dialled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = connect(s, backend, c.query);
    if (!r) continue;
    ++dialled;
    EXPECT_FALSE(r->client.Close(websocket::close_code::normal));
    // The proxy closes its backend side after the client's close, so the next case's Accept gets a
    // fresh connection.
    EXPECT_TRUE(r->backend->WaitClosed());
  }
  // Equal counts mean no case dialled twice and nothing else was dialled.
  EXPECT_EQ(backend.Connections(), dialled);
}

// Without jwtSecret and with cluster mutations disabled, tokens and test connections are refused
// with 400 before any dial, while stored ids still resolve.
TEST(ProxyServer, RefusesTokensAndTestConnectionsWhenNotConfiguredForThem) {
  TempDir dir;
  LoopbackBackend backend;
  ProxyServer s(dir, {{"echo", backend.Port()}}, "disableClusterMutations = true\n");
  ASSERT_TRUE(s.Ready()) << s.Output();
  const std::string port = std::to_string(backend.Port());
  struct Case { std::string name, query, want; };
  const Case cases[] = {
      {"test connection", "hostname=127.0.0.1&port=" + port + "&id=echo",
       "test connections are only accepted if allowClusterMutations is true"},
      {"token", "id=" + SignToken("HS256", R"({"end":"127.0.0.1:)" + port + R"("})", secret),
       "jwt connection details can only be passed in if a JWT secret is specified in the lumora server configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HTTPReply r = s.Do("GET", "/proxy?" + c.query, handshakeHeaders());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.want + "\n");
  }
  // Neither refusal dialled.
  EXPECT_EQ(backend.Connections(), 0);
  // The same server still resolves its stored clusters.
  auto r = connect(s, backend, "id=echo");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->client.Close(websocket::close_code::normal));
}

// The handshake checks run in a fixed order (method, Connection, Upgrade, version, Origin, key),
// each refused with its own status, and the target is resolved before any of them.
TEST(ProxyServer, RefusesBadHandshakesInOrderBeforeDialling) {
  TempDir dir;
  LoopbackBackend backend;
  // No jwtSecret is needed here; only stored ids are used.
  ProxyServer s(dir, {{"echo", backend.Port()}}, "");
  ASSERT_TRUE(s.Ready()) << s.Output();
  // This server's own origin, which the loop at the end accepts along with no origin at all.
  const std::string self = "http://127.0.0.1:" + std::to_string(s.Port());
  const std::string notGET = "websocket: not a websocket handshake: request method is not GET";
  const std::string noUpgradeToken = "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header";
  const std::string noWebsocketToken = "websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header";
  const std::string badVersion = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  const std::string badOrigin = "websocket: 'Origin' header value not allowed";
  const std::string noKey = "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank";
  // Drops every field with exactly this name; a name that differs only in case stays.
  auto without = [](HeaderList h, const std::string& name) {
    std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
    return h;
  };
  // Replaces every field of that name with a single one holding the given value.
  auto with = [](HeaderList h, const std::string& name, const std::string& value) {
    std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
    h.emplace_back(name, value);
    return h;
  };
  const HeaderList good = handshakeHeaders();
  // logged: the text of the logged handshake error, or empty for a refusal that comes before the
  // handshake checks.
  struct Case { std::string name, method, query; HeaderList headers; int status; std::string body, logged; };
  // Cases that pair two faults show which check runs first: a missing upgrade token beats a bad
  // version, a bad version beats a foreign origin, and a foreign origin beats a missing key.
  // target first has no method match and no headers, yet still gets the target's 400.
  const Case cases[] = {
      {"target first", "POST", "id=nope", {}, 400, "no cluster with id `nope` found\n", ""},
      {"POST", "POST", "id=echo", good, 405, "Method Not Allowed\n", notGET},
      {"PUT, nothing else", "PUT", "id=echo", {}, 405, "Method Not Allowed\n", notGET},
      {"plain GET", "GET", "id=echo", {}, 400, "Bad Request\n", noUpgradeToken},
      {"no upgrade token, bad version", "GET", "id=echo", with(without(good, "Connection"), "Sec-WebSocket-Version", "8"),
       400, "Bad Request\n", noUpgradeToken},
      {"no Upgrade", "GET", "id=echo", without(good, "Upgrade"), 400, "Bad Request\n", noWebsocketToken},
      {"Upgrade: h2c", "GET", "id=echo", with(good, "Upgrade", "h2c"), 400, "Bad Request\n", noWebsocketToken},
      {"version 8, other origin", "GET", "id=echo",
       with(with(good, "Sec-WebSocket-Version", "8"), "Origin", "https://elsewhere.example"), 400, "Bad Request\n", badVersion},
      {"no version", "GET", "id=echo", without(good, "Sec-WebSocket-Version"), 400, "Bad Request\n", badVersion},
      {"other site", "GET", "id=echo", with(good, "Origin", "https://elsewhere.example"), 403, "Forbidden\n", badOrigin},
      {"same host, other port", "GET", "id=echo", with(good, "Origin", "http://127.0.0.1:1"), 403, "Forbidden\n", badOrigin},
      {"other name of this host", "GET", "id=echo", with(good, "Origin", "http://localhost:" + std::to_string(s.Port())),
       403, "Forbidden\n", badOrigin},
      {"null origin", "GET", "id=echo", with(good, "Origin", "null"), 403, "Forbidden\n", badOrigin},
      {"other origin, no key", "GET", "id=echo", with(without(good, "Sec-WebSocket-Key"), "Origin", "https://x.example"),
       403, "Forbidden\n", badOrigin},
      {"no key", "GET", "id=echo", without(good, "Sec-WebSocket-Key"), 400, "Bad Request\n", noKey},
      {"blank key", "GET", "id=echo", with(good, "Sec-WebSocket-Key", ""), 400, "Bad Request\n", noKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogMark mark(s);
    const HTTPReply r = s.Do(c.method, "/proxy?" + c.query, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    const std::string logged = mark.Since();
    // Refused before the handshake: the reply has no version field and nothing is logged.
    if (c.logged.empty()) {
      EXPECT_EQ(r.Header("sec-websocket-version"), "");
      EXPECT_EQ(logged.find("Proxy error"), std::string::npos) << logged;
    } else {
      // A handshake refusal advertises version 13 and is logged as one whole proxy error line.
      EXPECT_EQ(r.Header("sec-websocket-version"), "13");
      EXPECT_NE(logged.find("Proxy error: " + c.logged + "\n"), std::string::npos) << logged;
    }
  }
  // None of the sixteen refusals dialled.
  EXPECT_EQ(backend.Connections(), 0);

  // The same origin, in any case, or none at all, passes.
  for (const std::string origin : {std::string(), self, std::string("HTTP://127.0.0.1:") + std::to_string(s.Port())}) {
    SCOPED_TRACE("origin " + origin);
    WsClient::Headers headers;
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    auto r = connect(s, backend, "id=echo", headers);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->client.Close(websocket::close_code::normal));
  }
  // Exactly the three accepted origins dialled, since the refusals above dialled none.
  EXPECT_EQ(backend.Connections(), 3);
}

// The 101 answer's head, as read from a raw connection that sent head.
std::string upgradeHead(int port, const std::string& head) {
  // A raw socket, so the test controls every byte of the request and reads the reply head
  // unparsed.
  const int fd = connectLoopback(port);
  // A head with this text can never equal a 101 head, so the comparison reports the failure.
  if (fd < 0) return "no connection";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string got;
  char c;
  // Reads one byte at a time and stops right after the blank line that ends the head, so no frame
  // after it is consumed; on EOF or error it returns what it got.
  while (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    got.push_back(c);
  }
  ::close(fd);
  return got;
}

// RFC 6455 4.2.2.
std::string acceptFor(const std::string& key) {
  // The client key followed by the fixed WebSocket GUID; the accept value is the Base64 encoding
  // of this string's SHA-1 digest.
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // A 20-byte digest Base64-encodes to 4 × ceil(20 / 3) = 28 characters, plus the terminating NUL
  // that EVP_EncodeBlock writes, well inside 64.
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  // n counts the characters without the NUL.
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Token lists, repeated fields and any case pass the checks, and every request that passes them is
// upgraded (none is dropped without an answer).
TEST(ProxyServer, UpgradesEveryFormOfAValidHandshake) {
  TempDir dir;
  LoopbackBackend backend;
  ProxyServer s(dir, {{"echo", backend.Port()}}, "");
  ASSERT_TRUE(s.Ready()) << s.Output();
  // The Host field that every raw HTTP/1.1 request here carries.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.Port()) + "\r\n";
  // Plain fields for the key cases, so only the key length varies.
  const std::string usual = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  struct Case { std::string name, fields, key; };
  // The key's length is not checked: a long key and a one-character key both upgrade, each
  // answered with its own accept value.
  const Case cases[] = {
      {"as browsers send it", "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", sampleKey},
      {"tokens in any case", "connection: UPGRADE\r\nupgrade: WebSocket\r\nsec-websocket-version: 13\r\n", sampleKey},
      {"a version list", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8, 13\r\n", sampleKey},
      {"repeated version fields", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Version: 13\r\n", sampleKey},
      {"repeated Connection fields", "Connection: keep-alive\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", sampleKey},
      {"an Upgrade list", "Connection: Upgrade\r\nUpgrade: h2c, websocket\r\nSec-WebSocket-Version: 13\r\n", sampleKey},
      {"a long key", usual, "a key that is longer than the usual twenty-four characters"},
      {"a short key", usual, "x"},
  };
  int upgraded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = upgradeHead(s.Port(), "GET /proxy?id=echo HTTP/1.1\r\n" + host + c.fields +
                                                       "Sec-WebSocket-Key: " + c.key + "\r\n\r\n");
    // The head must be exactly these three fields in this order, with nothing added.
    EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + acceptFor(c.key) + "\r\n\r\n");
    // upgradeHead has closed its socket by now, so the relay ends and the dialled connection
    // closes.
    if (auto dialled = backend.Accept()) {
      ++upgraded;
      EXPECT_TRUE(dialled->WaitClosed());  // the client went away
    }
  }
  // Every case was both upgraded and dialled.
  EXPECT_EQ(upgraded, static_cast<int>(std::size(cases)));
  EXPECT_EQ(s.Log().find("Proxy error: The WebSocket handshake"), std::string::npos) << s.Log();
}

// A failed dial answers 502 with a fixed body, is logged as a proxy error and is counted as a
// network dial failure.
TEST(ProxyServer, AnswersDialFailuresWithBadGateway) {
  TempDir dir;
  const int nothing = closedPort();
  ProxyServer s(dir, {{"gone", nothing}}, "");
  ASSERT_TRUE(s.Ready()) << s.Output();
  // Ports 0, -1 and 70000 are not refused as bad input: each reaches the dial and fails there, as
  // the closed port does.
  for (const std::string query : {std::string("id=gone"), "hostname=127.0.0.1&port=" + std::to_string(nothing),
                                  std::string("hostname=127.0.0.1&port=0"), std::string("hostname=127.0.0.1&port=-1"),
                                  std::string("hostname=127.0.0.1&port=70000")}) {
    SCOPED_TRACE(query);
    LogMark mark(s);
    const HTTPReply r = s.Do("GET", "/proxy?" + query, handshakeHeaders());
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "502 bad gateway\n");
    EXPECT_NE(mark.Since().find("Proxy error: "), std::string::npos) << mark.Since();
  }
  // Five queries give five failures on a fresh server's counter.
  EXPECT_EQ(s.Metric("lumora_proxy_dial_failures_total{kind=\"network\"}"), 5);
}

// RFC 6455 4.2.2; the access log, the cross-origin layer and the server add nothing to it.
TEST(ProxyServer, Answers101WithExactlyTheThreeHeaders) {
  TempDir dir;
  LoopbackBackend backend;
  ProxyServer s(dir, {{"echo", backend.Port()}}, "");
  ASSERT_TRUE(s.Ready()) << s.Output();
  // Also asks for a subprotocol and an extension, which the 101 below does not grant.
  const std::string req = "GET /proxy?id=echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.Port()) +
                          "\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: " + sampleKey + "\r\nSec-WebSocket-Protocol: mysql\r\n"
                          "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
  // The accept value is compared as a literal rather than through acceptFor.
  EXPECT_EQ(upgradeHead(s.Port(), req),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // The upgrade dialled exactly once.
  EXPECT_EQ(backend.Connections(), 1);
}

// Bytes sent after the request head but before the 101 make the server drop the connection with no
// reply at all, after it has already dialled.
TEST(ProxyServer, ClosesWithoutAReplyWhenTheClientSendsBeforeThe101) {
  TempDir dir;
  LoopbackBackend backend;
  ProxyServer s(dir, {{"echo", backend.Port()}}, "");
  ASSERT_TRUE(s.Ready()) << s.Output();
  LogMark mark(s);
  const int fd = connectLoopback(s.Port());
  ASSERT_GE(fd, 0);
  // One write: the early bytes are read with the request head.
  const std::string req = "GET /proxy?id=echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.Port()) +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: " + sampleKey + "\r\n\r\nearly";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string reply;
  char buf[4096];
  // Reads until the server closes (recv returns 0) or an error occurs.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Neither a 101 nor an error status was sent.
  EXPECT_EQ(reply, "");
  // The dial happened before the handshake failed, and the backend side is then closed.
  auto dialled = backend.Accept();
  ASSERT_TRUE(dialled);
  EXPECT_TRUE(dialled->WaitClosed());
  EXPECT_NE(mark.Since().find("Proxy error: websocket: client sent data before handshake is complete\n"), std::string::npos)
      << mark.Since();
}

// Data crosses in both directions unchanged and in order.
TEST(ProxyServer, RelaysBothWaysByteExact) {
  TempDir dir;
  LoopbackBackend backend;
  ProxyServer s(dir, {{"echo", backend.Port()}}, "");
  ASSERT_TRUE(s.Ready()) << s.Output();
  auto r = connect(s, backend, "id=echo");
  ASSERT_TRUE(r);

  // 100000 bytes written at once by the backend.
  const std::string burst = pattern(100000);
  ASSERT_TRUE(r->backend->Send(burst));
  std::string got;
  int messages = 0;
  while (got.size() < burst.size()) {
    const WsClient::Message m = r->client.Read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    EXPECT_TRUE(m.binary);
    // The proxy forwards backend bytes as binary messages of at most 32768 bytes each.
    EXPECT_LE(m.data.size(), 32768u);
    got += m.data;
    ++messages;
  }
  EXPECT_EQ(got, burst);
  // 32768 × 3 = 98304 < 100000, so at least four messages are needed.
  EXPECT_GE(messages, 4);

  std::string sent;
  // Sizes at and around 1024 and 32768, plus an empty message, total 0 + 1 + 1023 + 1024 + 1025 +
  // 32768 + 100000 + 5 = 135846 bytes, which must reach the backend in order with no framing.
  for (std::size_t size : {0, 1, 1023, 1024, 1025, 32768, 100000, 5}) {
    const std::string m = pattern(size);
    ASSERT_FALSE(r->client.WriteBinary(m));
    sent += m;
  }
  EXPECT_EQ(r->backend->Receive(sent.size()), sent);
  EXPECT_FALSE(r->client.Close(websocket::close_code::normal));
  // The client's close ends the backend connection too.
  EXPECT_TRUE(r->backend->WaitClosed());
}

// A ping is answered with a pong and does not disturb the relay in either direction.
TEST(ProxyServer, AnswersAClientPingAndGoesOn) {
  TempDir dir;
  LoopbackBackend backend;
  ProxyServer s(dir, {{"echo", backend.Port()}}, "");
  ASSERT_TRUE(s.Ready()) << s.Output();
  auto r = connect(s, backend, "id=echo");
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->client.Ping("abc"));
  ASSERT_FALSE(r->client.WriteBinary("after the ping"));
  // 14 is the length of "after the ping", so reading exactly that many bytes also shows the ping's
  // payload was not passed to the backend.
  EXPECT_EQ(r->backend->Receive(14), "after the ping");
  ASSERT_TRUE(r->backend->Send("answer"));
  const WsClient::Message m = r->client.Read();
  EXPECT_FALSE(m.ec);
  EXPECT_EQ(m.data, "answer");
  // Exactly one pong came back, carrying the ping's payload.
  EXPECT_EQ(r->client.Controls(), std::vector<std::string>{"pong:abc"});
}

// The close table: which client closes are echoed, which endings are logged, and that no ending
// fails while closing either side.
TEST(ProxyServer, EndsTheRelayAsTheCloseTableSays) {
  TempDir dir;
  LoopbackBackend backend;
  ProxyServer s(dir, {{"echo", backend.Port()}}, "");
  ASSERT_TRUE(s.Ready()) << s.Output();
  // What the client saw: "echo <code>" for its close frame answered, "dropped" for a connection
  // that ended without a close frame, "gone" when the client itself went away.
  auto closeWith = [](websocket::close_reason reason) {
    return [reason](Relayed& r) -> std::string {
      if (auto ec = r.client.Close(reason)) return "close failed: " + ec.message();
      return "echo " + std::to_string(r.client.PeerCloseReason().code);
    };
  };
  // Reads the next frame after the action, telling a data message, a close frame and a plain drop
  // apart.
  auto readEnd = [](Relayed& r) -> std::string {
    const WsClient::Message m = r.client.Read();
    if (!m.ec) return "a message: " + m.data;
    return m.ec == websocket::error::closed ? "a close frame" : "dropped";
  };
  struct Case {
    std::string name;
    std::function<std::string(Relayed&)> act;
    std::string sees, logged;  // logged: the first line of the entry, or "" for none
    // Set to false where the backend itself ended its side, so there is nothing to wait for.
    bool backendCloses = true;
  };
  // Codes 1000, 1001 and 1011 end the relay quietly; 4000, 1008 and a close without a status are
  // logged, the last one as 1005.
  const Case cases[] = {
      {"close 1000", closeWith(websocket::close_code::normal), "echo 1000", ""},
      {"close 1001", closeWith(websocket::close_code::going_away), "echo 1001", ""},
      {"close 1011", closeWith(websocket::close_code::internal_error), "echo 1011", ""},
      {"close 1000 while the backend floods the client",
       [&](Relayed& r) {
         // 8 << 20 = 8388608 bytes, so the client's close arrives while this flow is still being
         // sent.
         std::thread flood([&] { r.backend->Send(pattern(8 << 20)); });  // ends when the proxy closes
         const std::string seen = closeWith(websocket::close_code::normal)(r);
         flood.join();
         return seen;
       },
       "echo 1000", ""},
      {"close 4000", closeWith(websocket::close_reason(4000)), "echo 4000", "Proxy error: websocket: close 4000"},
      {"close 1008", closeWith(websocket::close_code::policy_error), "echo 1008", "Proxy error: websocket: close 1008"},
      // Echoed as it came, without a status (code 0 on the client's side).
      {"close without status", closeWith(websocket::close_reason()), "echo 0", "Proxy error: websocket: close 1005"},
      {"text message",
       [&](Relayed& r) {
         // A text message is not relayed: the proxy drops the connection without a close frame and
         // logs message type 1.
         if (r.client.WriteText("select 1")) return std::string("write failed");
         return readEnd(r);
       },
       "dropped", "Proxy error: Non-binary message type detected from client: 1"},
      {"client vanishes",
       [](Relayed& r) {
         // Ends the TCP connection without a close frame; the relay logs the end of file.
         r.client.Drop();
         return std::string("gone");
       },
       "gone", "Proxy error: End of file"},
      // The relay's next write to the client fails; the server must live on to log it.
      {"client vanishes while the backend floods it",
       [&](Relayed& r) {
         std::thread flood([&] { r.backend->Send(pattern(8 << 20)); });  // ends when the proxy closes
         // Gives the flood time to start, so the relay is writing to the client when it vanishes;
         // only a proxy error line is required, since its text depends on where the write fails.
         std::this_thread::sleep_for(100ms);
         r.client.Drop();
         flood.join();
         return std::string("gone");
       },
       "gone", "Proxy error: "},
      {"backend closes",
       [&](Relayed& r) {
         // An orderly backend close ends the relay without a close frame to the client and without
         // a log line.
         r.backend->Close();
         return readEnd(r);
       },
       "dropped", "", false},
      {"backend resets",
       [&](Relayed& r) {
         // A reset, unlike an orderly close, is logged.
         r.backend->Reset();
         return readEnd(r);
       },
       "dropped", "Proxy error: Connection reset by peer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = connect(s, backend, "id=echo");
    ASSERT_TRUE(r);
    // Taken after connect, so only the lines written for this case are searched.
    LogMark mark(s);
    EXPECT_EQ(c.act(*r), c.sees);
    if (c.backendCloses) EXPECT_TRUE(r->backend->WaitClosed());
    // The relay logs before it closes either side, so by now its line is written.
    const std::string logged = mark.Since();
    if (c.logged.empty()) {
      EXPECT_EQ(logged.find("Proxy error"), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    // No case may fail while closing either side.
    EXPECT_EQ(logged.find("Error while closing"), std::string::npos) << logged;
  }
}

// The figures start at zero on a fresh server, track the open relays, and count relayed payload
// bytes for each direction.
TEST(ProxyServer, CountsOpenConnectionsAndRelayedBytes) {
  TempDir dir;
  LoopbackBackend backend;
  ProxyServer s(dir, {{"echo", backend.Port()}}, "");
  ASSERT_TRUE(s.Ready()) << s.Output();
  const std::string open = "lumora_proxy_open_connections";
  const std::string toBackend = "lumora_proxy_relayed_bytes_total{direction=\"client_to_backend\"}";
  const std::string toClient = "lumora_proxy_relayed_bytes_total{direction=\"backend_to_client\"}";
  EXPECT_EQ(s.Metric(open), 0);
  EXPECT_EQ(s.Metric(toBackend), 0);
  EXPECT_EQ(s.Metric(toClient), 0);

  auto first = connect(s, backend, "id=echo");
  auto second = connect(s, backend, "id=echo");
  ASSERT_TRUE(first && second);
  // Both relays are open at once; WaitMetric polls because the figure is updated on the relay's
  // thread.
  EXPECT_EQ(s.WaitMetric(open, 2), 2);

  ASSERT_FALSE(first->client.WriteBinary(pattern(1000)));
  EXPECT_EQ(first->backend->Receive(1000).size(), 1000u);
  ASSERT_TRUE(second->backend->Send(pattern(2500)));
  std::size_t got = 0;
  // The 2500 bytes may arrive split over several messages.
  while (got < 2500) {
    const WsClient::Message m = second->client.Read();
    ASSERT_FALSE(m.ec);
    got += m.data.size();
  }
  // Only payload bytes count: exactly 1000 and 2500, with no WebSocket framing added.
  EXPECT_EQ(s.WaitMetric(toBackend, 1000), 1000);
  EXPECT_EQ(s.WaitMetric(toClient, 2500), 2500);

  EXPECT_FALSE(first->client.Close(websocket::close_code::normal));
  // A client close ends one relay.
  EXPECT_EQ(s.WaitMetric(open, 1), 1);
  second->backend->Close();
  // A backend close ends the other, leaving none open.
  EXPECT_EQ(s.WaitMetric(open, 0), 0);
}

// A connection token is a credential: it reaches neither the log nor the output, whether it is
// refused or relayed. The access log writes a relayed connection's line when the relay ends.
TEST(ProxyServer, KeepsConnectionTokensOutOfTheLogs) {
  TempDir dir;
  LoopbackBackend backend;
  ProxyServer s(dir, {{"echo", backend.Port()}}, withSecret);
  ASSERT_TRUE(s.Ready()) << s.Output();
  const std::string end = "127.0.0.1:" + std::to_string(backend.Port());
  const std::string good = SignToken("HS256", R"({"end":")" + end + R"("})", secret);
  // Expired a minute ago, so it is refused with 400 and appears only as an access log line.
  const std::string expired =
      SignToken("HS256", R"({"end":")" + end + R"(","exp":)" + std::to_string(UnixNow() - 60) + "}", secret);
  EXPECT_EQ(s.Do("GET", "/proxy?id=" + expired, handshakeHeaders()).status, 400);
  // The extra parameter shows that only the id value is replaced in the logged target.
  auto r = connect(s, backend, "id=" + good + "&x=1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->client.Close(websocket::close_code::normal));
  EXPECT_TRUE(r->backend->WaitClosed());
  // An upgraded request is logged as 200 with zero body bytes once its relay ends.
  const std::string relayedLine = "\"GET /proxy?id=REDACTED&x=1 HTTP/1.1\" 200 0\n";
  // The line follows the relay's end; the backend may see its connection close just before.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls for up to 5 s.
  while (s.Log().find(relayedLine) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const std::string log = s.Log(), output = s.Output();
  // The refused request's line is redacted too.
  EXPECT_NE(log.find("\"GET /proxy?id=REDACTED HTTP/1.1\" 400 "), std::string::npos) << log;
  EXPECT_NE(log.find(relayedLine), std::string::npos) << log;
  // Neither token, nor the secret itself, appears in the log or in the captured output.
  for (const std::string& secretText : {good, expired, secret}) {
    EXPECT_EQ(log.find(secretText), std::string::npos) << log;
    EXPECT_EQ(output.find(secretText), std::string::npos) << output;
  }
}

// Stopping the server while a relay is open ends quickly and cleanly, and closes the relay.
TEST(ProxyServer, AnOpenRelayDoesNotHoldUpTheShutdown) {
  TempDir dir;
  LoopbackBackend backend;
  ProxyServer s(dir, {{"echo", backend.Port()}}, "");
  ASSERT_TRUE(s.Ready()) << s.Output();
  auto r = connect(s, backend, "id=echo");
  ASSERT_TRUE(r);
  const auto start = std::chrono::steady_clock::now();
  const int status = s.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // Stop kills the process after 10 s
  // A normal exit with status 0, not a kill after the timeout.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(s.Log().find("Closing connections"), std::string::npos) << s.Log();
  // The shutdown closed the open relay's backend side.
  EXPECT_TRUE(r->backend->WaitClosed());
}

// Over HTTPS, with HTTP/2 offered too: a WebSocket client asks for no ALPN protocol, so it gets
// HTTP/1.1 and its upgrade.
TEST(ProxyServer, RelaysOverTLS) {
  TempDir dir;
  const auto made = lumora::testing::RunProgram(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.Join("key.pem"), "-out",
                           dir.Join("cert.pem"), "-days", "2", "-subj", "/CN=127.0.0.1"});
  ASSERT_EQ(made.ExitCode, 0) << made.Stderr;
  LoopbackBackend backend;
  // TLS with HTTP/2 enabled; the WebSocket client still gets HTTP/1.1 and its upgrade.
  ProxyServer s(dir, {{"echo", backend.Port()}},
                "HTTPSCertificateFile = \"" + dir.Join("cert.pem") + "\"\nHTTPSCertificateKeyFile = \"" +
                    dir.Join("key.pem") + "\"\nEnableHTTP2 = true\n");
  ASSERT_TRUE(s.Ready()) << s.Output();

  WssClient client;
  // The same-origin rule holds over TLS, with the https scheme and this port.
  const auto ec = client.Connect(s.Port(), "/proxy?id=echo", {{"Origin", "https://127.0.0.1:" + std::to_string(s.Port())}});
  ASSERT_FALSE(ec) << ec.message() << "\n" << s.Log();
  auto dialled = backend.Accept();
  ASSERT_TRUE(dialled);
  ASSERT_FALSE(client.Ping("tls"));  // its pong comes before the data
  const std::string burst = pattern(100000);
  ASSERT_TRUE(dialled->Send(burst));
  std::string got;
  while (got.size() < burst.size()) {
    const WssClient::Message m = client.Read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    EXPECT_TRUE(m.binary);
    // The same 32768-byte limit per message as over plain TCP.
    EXPECT_LE(m.data.size(), 32768u);
    got += m.data;
  }
  EXPECT_EQ(got, burst);
  ASSERT_FALSE(client.WriteBinary(burst));
  // The same 100000 bytes reach the backend unchanged.
  EXPECT_EQ(dialled->Receive(burst.size()), burst);
  // The close frame is echoed; then the server closes the connection at once, without a TLS
  // close_notify, so the client's own TLS shutdown may meet a reset.
  const auto closed = client.Close(websocket::close_code::normal);
  EXPECT_TRUE(!closed || closed == boost::asio::error::connection_reset ||
              closed == boost::asio::ssl::error::stream_truncated)
      << closed.message();
  // Whatever the TLS shutdown returned, the proxy echoed code 1000.
  EXPECT_EQ(client.PeerCloseReason().code, websocket::close_code::normal);
  EXPECT_TRUE(dialled->WaitClosed());
  // Exactly one pong, the answer to the ping above.
  EXPECT_EQ(client.Controls(), std::vector<std::string>{"pong:tls"});
  // The TLS relay, including its abrupt end, logged no proxy error.
  EXPECT_EQ(s.Log().find("Proxy error"), std::string::npos) << s.Log();
}

}  // namespace
}  // namespace lumora::e2e
