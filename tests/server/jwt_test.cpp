// Connection target resolution: stored ids, test connections and signed connection tokens.
#include "server/jwt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/server.hpp"
#include "config/state_manager.hpp"
#include "server/http/message.hpp"
#include "support/test_token.hpp"

namespace lumora::server {
namespace {

using config::ClusterInfo;

// In-memory state: GetClusterInfo walks the list in order and returns the first cluster whose ID
// matches, so duplicate ids resolve to the earlier entry. Transaction always fails, so nothing
// here can be changed.
class FakeState final : public config::IStateManager {
 public:
  explicit FakeState(std::vector<ClusterInfo> list) : list_(std::move(list)) {}
  Result<ClusterInfo> GetClusterInfo(const std::string& id) override {
    for (const auto& c : list_)
      if (c.ID == id) return c;
    return Error::New("could not find cluster with clusterID " + id);
  }
  void LinkToDisk(util::Fs&, std::string) override {}
  std::vector<ClusterInfo> Read() override { return list_; }
  Result<void> Reload() override { return {}; }
  Result<void> Transaction(const config::TransactionFunc&) override { return Error::New("read only"); }

 private:
  std::vector<ClusterInfo> list_;
};

using testing::Base64URL;

// A compact token over header and claims JSON, signed with HMAC for "HS*" algorithms; other
// algorithms get a made-up signature.
std::string makeToken(std::string_view alg, std::string_view claimsJSON, std::string_view secret) {
  return testing::SignTestToken(alg, claimsJSON, secret, Base64URL("not a signature"));
}

// This key signs the tokens and is also put in JWTSecret, so a token signed with any other key
// must fail verification.
constexpr std::string_view secret = "s3cret";

// Turns either outcome into one comparable string, so every case's want column can hold a target
// or an error. HostPort{"db1", 3306} gives "db1:3306"; a failure gives its error message.
std::string describe(const Result<HostPort>& got) {
  return got ? got->Hostname + ":" + std::to_string(got->Port) : got.error().Message();
}

TEST(GetHostnamePort, ResolvesTheTargetOrSaysWhyNot) {
  // The two "dup" entries show that the first match wins: "id=dup" expects "first:1".
  FakeState state({ClusterInfo{.ID = "c1", .Name = "one", .Hostname = "db1", .Port = 3306},
                   ClusterInfo{.ID = "dup", .Name = "first", .Hostname = "first", .Port = 1},
                   ClusterInfo{.ID = "dup", .Name = "second", .Hostname = "second", .Port = 2}});
  // The "end" claim carries the target. The cases below expect it split at a colon into host and
  // port. A missing port becomes 3306 ("tok" gives "tok:3306"). For "h:5:6" only the first two
  // pieces count, giving "h:5".
  const std::string good = makeToken("HS256", R"({"nam":"n","end":"tok:4000","env":"d"})", secret);
  const std::string noPort = makeToken("HS384", R"({"end":"tok"})", secret);
  const std::string manyPieces = makeToken("HS512", R"({"end":"h:5:6"})", secret);
  const std::string badSig = makeToken("HS256", R"({"end":"tok:4000"})", "other");
  const std::string none = makeToken("none", R"({"end":"tok:4000"})", secret);
  const std::string rsa = makeToken("RS256", R"({"end":"tok:4000"})", secret);
  // exp 1000 is long past and nbf 99999999999 is far ahead, so each fails on its own time bound;
  // timely's bounds lie on either side of now.
  const std::string expired = makeToken("HS256", R"({"end":"tok","exp":1000})", secret);
  const std::string future = makeToken("HS256", R"({"end":"tok","nbf":99999999999})", secret);
  const std::string timely = makeToken("HS256", R"({"end":"tok","nbf":1000,"exp":99999999999})", secret);
  const std::string emptyEnd = makeToken("HS256", R"({"end":""})", secret);
  // An empty host before the colon, a bracketed IPv6 form and a bare "::1" are all refused; the
  // expected errors say which step refuses each one.
  const std::string colonFirst = makeToken("HS256", R"({"end":":3306"})", secret);
  const std::string v6 = makeToken("HS256", R"({"end":"[::1]:3306"})", secret);
  const std::string bareV6 = makeToken("HS256", R"({"end":"::1"})", secret);
  const std::string badPort = makeToken("HS256", R"({"end":"h:port"})", secret);
  // The name is 41 characters, one more than the 40-character limit named in the expected error.
  const std::string longName = makeToken("HS256", R"({"end":"h","nam":"12345678901234567890123456789012345678901"})", secret);
  // IsValidClusterJWT rejects an unknown algorithm, so this whole token is looked up as a plain id
  // and reported as not found.
  const std::string unknownAlg = makeToken("XX999", R"({"end":"h"})", secret);

  // Every failure from parsing or validating the token carries this two-level prefix.
  const std::string wrapJWT = "failed to get cluster info from jwt: failed to parse and validate jwt: ";
  // mutations sets AllowClusterMutations; withSecret sets or clears JWTSecret. Both default to
  // true.
  struct Case { std::string query; std::string want; bool mutations = true; bool withSecret = true; };
  // Rules the cases pin down. hostname & port together beat id. A test connection is refused
  // without cluster mutations, while a stored id still works. The port is a signed integer, so 0,
  // -1 and "+7" (the query-encoded %2B) pass. A lone hostname or port falls back to id. A repeated
  // key takes its first value. A token is refused when no secret is configured.
  const Case cases[] = {
      {"id=c1", "db1:3306"},
      {"id=dup", "first:1"},
      {"id=nope", "no cluster with id `nope` found"},
      {"hostname=h&port=4000", "h:4000"},
      {"hostname=h&port=4000&id=c1", "h:4000"},
      {"hostname=h&port=4000&id=c1", "test connections are only accepted if allowClusterMutations is true", false},
      {"id=c1", "db1:3306", false},
      {"hostname=h&port=0", "h:0"},
      {"hostname=h&port=-1", "h:-1"},
      {"hostname=h&port=%2B7", "h:7"},
      {"hostname=h&port=x1", "failed to parse port as integer: parsing \"x1\": invalid syntax"},
      {"hostname=h&port=99999999999999999999", "failed to parse port as integer: parsing \"99999999999999999999\": value out of range"},
      {"hostname=h&id=c1", "db1:3306"},
      {"port=1&id=c1", "db1:3306"},
      {"hostname=h", "invalid params, must specify either connectionID or hostname & port"},
      {"", "invalid params, must specify either connectionID or hostname & port"},
      {"id=c1&id=nope", "db1:3306"},
      {"hostname=a&hostname=b&port=1&port=2", "a:1"},
      {"id=a.b.c", "no cluster with id `a.b.c` found"},
      {"id=" + good, "tok:4000"},
      {"id=" + good, "jwt connection details can only be passed in if a JWT secret is specified in the lumora "
                     "server configuration", true, false},
      {"id=" + noPort, "tok:3306"},
      {"id=" + manyPieces, "h:5"},
      {"id=" + timely, "tok:3306"},
      {"id=" + badSig, wrapJWT + "signature is invalid"},
      {"id=" + none, wrapJWT + "signing method not supported"},
      {"id=" + rsa, wrapJWT + "signing method not supported"},
      {"id=" + expired, wrapJWT + "token is expired"},
      {"id=" + future, wrapJWT + "token is not valid yet"},
      {"id=" + emptyEnd, "failed to get cluster info from jwt: endpoint must not be empty"},
      {"id=" + colonFirst, "failed to get cluster info from jwt: endpoint must not be empty"},
      {"id=" + v6, "failed to get cluster info from jwt: failed to parse endpoint as `host:port`, port is not a number"},
      {"id=" + bareV6, "failed to get cluster info from jwt: endpoint must not be empty"},
      {"id=" + badPort, "failed to get cluster info from jwt: failed to parse endpoint as `host:port`, port is not a number"},
      {"id=" + longName, "failed to get cluster info from jwt: invalid cluster info object: the cluster name cannot be "
                         "longer than 40 characters"},
      {"id=" + unknownAlg, "no cluster with id `" + unknownAlg + "` found"},
  };
  // Each case starts from a fresh default config, so one case's settings never leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    config::ServerConfig conf = config::NewServerConfig();
    conf.AllowClusterMutations = c.mutations;
    // An empty JWTSecret counts as no secret configured.
    conf.JWTSecret = c.withSecret ? std::string(secret) : "";
    EXPECT_EQ(describe(GetHostnamePort(state, ParseQuery(c.query), conf)), c.want);
  }
}

// Expected mapping: env "d" becomes DEVELOPMENT and "s" becomes STAGING. Anything else, including
// "dev", upper-case "D", empty or missing, becomes PRODUCTION. A missing or null name falls back
// to the host, and unknown claims are ignored.
TEST(ClusterInfoFromJWT, BuildsTheOneRequestRecord) {
  struct Case { std::string claims; std::string want; };  // want: "name|host|port|profile"
  const Case cases[] = {
      {R"({"nam":"Prod db","usr":"u","end":"db.example:3307","env":"d"})", "Prod db|db.example|3307|DEVELOPMENT"},
      {R"({"end":"db","env":"s"})", "db|db|3306|STAGING"},
      {R"({"end":"db","env":"dev"})", "db|db|3306|PRODUCTION"},
      {R"({"end":"db","env":"D"})", "db|db|3306|PRODUCTION"},
      {R"({"end":"db","env":""})", "db|db|3306|PRODUCTION"},
      {R"({"end":"db"})", "db|db|3306|PRODUCTION"},
      {R"({"end":"db","nam":null,"other":[1,2]})", "db|db|3306|PRODUCTION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    // The same key signs and verifies, so each case reaches the claim mapping instead of failing
    // validation.
    auto got = ClusterInfoFromJWT(secret, makeToken("HS256", c.claims, secret));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Name + "|" + got->Hostname + "|" + std::to_string(got->Port) + "|" + got->Profile, c.want);
    // The ID is fixed whatever the claims say. The feature flags and the description stay at their
    // empty values.
    EXPECT_EQ(got->ID, "fake-id");
    EXPECT_FALSE(got->WebSocket || got->WebSocketSSL || got->SAMLEnabled || got->Monitoring);
    EXPECT_EQ(got->Description, "");
  }
}

// The test expects shape alone to decide, not the signature. An unsigned "none" token or ES384
// with empty claims passes. Claims that fail to decode, an unknown or missing "alg", plain ids,
// dotted non-tokens and a fourth segment do not.
TEST(IsValidClusterJWT, TellsTokensFromIds) {
  struct Case { std::string raw; bool want; };
  const Case cases[] = {
      {makeToken("HS256", R"({"end":"h"})", secret), true},
      {makeToken("none", R"({"end":"h"})", secret), true},
      {makeToken("ES384", R"({})", secret), true},
      {makeToken("HS256", R"({"end":7})", secret), false},       // claims do not decode
      {makeToken("HS256", R"([1])", secret), false},
      {makeToken("XX999", R"({"end":"h"})", secret), false},
      {Base64URL(R"({"typ":"JWT"})") + "." + Base64URL("{}") + ".", false},  // no "alg"
      {"c1", false},
      {"a.b.c", false},
      {"a.b", false},
      {"", false},
      {makeToken("HS256", R"({"end":"h"})", secret) + ".x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(IsValidClusterJWT(c.raw), c.want);
  }
}

// Expected semantics: a zero bound means no bound, ExpiresAt is exclusive (99.5 is still valid,
// 100 is not), and NotBefore is inclusive (50 is valid, 49 is not).
TEST(JWTConnectionDetails, HonoursTheTimeClaims) {
  JWTConnectionDetails d;
  EXPECT_TRUE(d.Valid(0));
  d.ExpiresAt = 100;
  EXPECT_TRUE(d.Valid(99.5));
  EXPECT_FALSE(d.Valid(100));  // refused from that moment on
  d.NotBefore = 50;
  EXPECT_FALSE(d.Valid(49));
  EXPECT_TRUE(d.Valid(50));
}

}  // namespace
}  // namespace lumora::server
