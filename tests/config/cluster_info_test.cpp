/*
 * Checks ClusterInfo's validation rules, its JSON encoding and its lenient JSON decoding. Each
 * validation case starts from the valid() record, changes one thing, and expects either the
 * message of the first rule that fails or an empty string. The encoding tests fix the key order,
 * write null for absent optionals, require HTML-safe escaping and expect the SAML texts to be left
 * out. The decoding tests cover case-folded and unknown keys, trailing input, a null body, a round
 * trip through ToJSON, and the error texts for malformed or mistyped bodies.
 */
#include "config/cluster_info.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace lumora::config {
namespace {

// A record that passes every rule; each case below changes only the field it tests.
ClusterInfo valid() { return ClusterInfo{.ID = "id", .Name = "name", .Hostname = "host", .Port = 3306}; }

MonitoringInfo remoteMonitoring() {
  // A non-local monitoring block with host, port and login all set, so removing one field breaks
  // exactly one rule.
  return MonitoringInfo{.MonitoringDatabaseName = "db", .Port = 1, .Hostname = "h", .Username = "u", .Password = "p"};
}

TEST(ClusterInfoValidate, ReportsTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(ClusterInfo&)> change;
    std::string want;  // "" when valid
  };
  const std::string twoByteLetters(80, '\xc3');  // 40 two-byte letters would be 80 bytes
  // Each limit is inclusive at the bound: an ID of 64, a name of 40, a description of 100 and a
  // profile of 20 characters pass, and one more fails. The empty id and name case shows that the
  // ID rule is checked before the name rule.
  const Case cases[] = {
      {"valid", [](ClusterInfo&) {}, ""},
      {"empty id and name", [](ClusterInfo& c) { c.ID = ""; c.Name = ""; }, "the cluster ID cannot be empty"},
      {"id 64", [](ClusterInfo& c) { c.ID = std::string(64, 'i'); }, ""},
      {"id 65", [](ClusterInfo& c) { c.ID = std::string(65, 'i'); }, "the cluster ID cannot be longer than 64 characters"},
      {"empty name", [](ClusterInfo& c) { c.Name = ""; }, "the cluster name cannot be empty"},
      {"name 40", [](ClusterInfo& c) { c.Name = std::string(40, 'n'); }, ""},
      {"name 41", [](ClusterInfo& c) { c.Name = std::string(41, 'n'); }, "the cluster name cannot be longer than 40 characters"},
      {"name of 40 two-byte letters",
       [](ClusterInfo& c) {
         c.Name.clear();
         // Forty two-byte sequences take 80 bytes, and this name is rejected while 40 one-byte
         // letters pass, so the length counted against the 40 limit is not the number of letters.
         for (int i = 0; i < 40; ++i) c.Name += "\xc3\xa9";
       },
       "the cluster name cannot be longer than 40 characters"},
      {"empty hostname", [](ClusterInfo& c) { c.Hostname = ""; }, "the cluster hostname cannot be empty"},
      {"description 100", [](ClusterInfo& c) { c.Description = std::string(100, 'd'); }, ""},
      {"description 101", [](ClusterInfo& c) { c.Description = std::string(101, 'd'); },
       "the cluster description cannot be longer than 100 characters"},
      {"ssl without websocket", [](ClusterInfo& c) { c.WebSocketSSL = true; },
       "the cluster cannot have websocketSSL enabled without websocket also enabled"},
      {"ssl with websocket", [](ClusterInfo& c) { c.WebSocketSSL = c.WebSocket = true; }, ""},
      {"remote monitoring complete", [](ClusterInfo& c) { c.Monitoring = remoteMonitoring(); }, ""},
      {"remote monitoring without port",
       [](ClusterInfo& c) {
         c.Monitoring = remoteMonitoring();
         // Port is optional; resetting it leaves a remote monitor without a port.
         c.Monitoring->Port.reset();
       },
       "the monitoring cluster must have a hostname and port if it is not local"},
      {"remote monitoring without login",
       [](ClusterInfo& c) {
         c.Monitoring = remoteMonitoring();
         c.Monitoring->Username.reset();
       },
       "the monitoring cluster must have a username and password if it is not local"},
      {"remote monitoring reusing credentials",
       [](ClusterInfo& c) {
         c.Monitoring = remoteMonitoring();
         c.Monitoring->Username.reset();
         c.Monitoring->Password.reset();
         // With ReuseCredentials set, an absent username and password are accepted.
         c.Monitoring->ReuseCredentials = true;
       },
       ""},
      {"present empty texts and port 0 pass",
       [](ClusterInfo& c) {
         // Only presence is checked, not content: empty strings and port 0 count as set.
         c.Monitoring = MonitoringInfo{.MonitoringDatabaseName = "d", .Port = 0, .Hostname = "", .Username = "", .Password = ""};
       },
       ""},
      {"local monitoring", [](ClusterInfo& c) { c.Monitoring = MonitoringInfo{.IsLocal = true, .MonitoringDatabaseName = "d"}; }, ""},
      {"local monitoring without database", [](ClusterInfo& c) { c.Monitoring = MonitoringInfo{.IsLocal = true}; },
       "the monitoring cluster must have a database name"},
      {"profile 20", [](ClusterInfo& c) { c.Profile = std::string(20, 'p'); }, ""},
      {"profile 21", [](ClusterInfo& c) { c.Profile = std::string(21, 'p'); },
       "the cluster profile cannot be longer than 20 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh copy, so one case's change cannot carry into the next.
    ClusterInfo info = valid();
    c.change(info);
    auto got = info.Validate();
    // Success maps to "", so valid and invalid cases are compared the same way.
    EXPECT_EQ(got ? "" : got.error().Message(), c.want);
  }
}

TEST(ClusterInfoJSON, WritesEveryKeyInOrderWithNullsAndNoSamlTexts) {
  ClusterInfo c = valid();
  c.SAMLEnabled = true;
  c.SAMLAssertionAudience = "secret-audience";
  // These SAML texts are set only to show that they do not appear in the output, while samlEnabled
  // does.
  c.SAMLIdpMetadaURL = "https://idp/secret";
  // Keys follow a fixed order, empty strings are written out, and an absent Monitoring is written
  // as null.
  EXPECT_EQ(ToJSON(c),
            R"({"id":"id","name":"name","description":"","hostname":"host","port":3306,"profile":"",)"
            R"("websocket":false,"websocketSSL":false,"kerberosAutoLogin":false,"monitoring":null,"samlEnabled":true})");
  // Inside monitoring, absent optional texts become null and the port is written as a plain
  // number.
  c.Monitoring = MonitoringInfo{.IsLocal = true, .MonitoringDatabaseName = "m", .Port = 5};
  EXPECT_EQ(ToJSON(std::vector<ClusterInfo>{c}),
            R"([{"id":"id","name":"name","description":"","hostname":"host","port":3306,"profile":"",)"
            R"("websocket":false,"websocketSSL":false,"kerberosAutoLogin":false,"monitoring":{"isLocal":true,)"
            R"("reuseCredentials":false,"monitoringDatabaseName":"m","monitoringClusterName":null,"port":5,)"
            R"("hostname":null,"username":null,"password":null},"samlEnabled":true}])");
  // An empty list encodes as [] rather than null.
  EXPECT_EQ(ToJSON(std::vector<ClusterInfo>{}), "[]");
}

TEST(ClusterInfoJSON, EscapesTextsForHtml) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\t\r\x01", R"("\n\t\r\u0001")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteJSON(c.in), c.want);
  }
}

TEST(ClusterInfoJSON, DecodesLeniently) {
  // Keys match fields without regard to case, unknown keys and anything after the first value are
  // ignored, and the two SAML text keys are not read back.
  auto got = ClusterInfoFromJSON(
      R"({"ID":"x","name":"n","Name":"ignored-later?","HOSTNAME":"h","port":12,"websocketssl":true,)"
      R"("samlAssertionAudience":"a","SAMLIdpMetadaURL":"u","unknown":[1,2],"monitoring":{"ISLOCAL":true,)"
      R"("monitoringDatabaseName":"d","port":null}} trailing garbage)");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, "x");
  EXPECT_EQ(got->Name, "ignored-later?");  // a later key that folds to the same field wins
  EXPECT_EQ(got->Hostname, "h");
  EXPECT_EQ(got->Port, 12);
  EXPECT_TRUE(got->WebSocketSSL);
  EXPECT_EQ(got->SAMLAssertionAudience, "");
  EXPECT_EQ(got->SAMLIdpMetadaURL, "");
  ASSERT_TRUE(got->Monitoring);
  EXPECT_TRUE(got->Monitoring->IsLocal);
  // A JSON null leaves an optional field absent.
  EXPECT_FALSE(got->Monitoring->Port);

  auto exact = ClusterInfoFromJSON(R"({"Name":"folded","name":"exact"})");
  ASSERT_TRUE(exact);
  // Here the exact-case key comes later and wins, which matches the earlier case: the later key
  // wins whatever its casing.
  EXPECT_EQ(exact->Name, "exact");

  auto null = ClusterInfoFromJSON("null");
  ASSERT_TRUE(null);
  // A bare null body succeeds and yields a default record.
  EXPECT_EQ(*null, ClusterInfo{});

  // The JSON form reads back to the same record, apart from the SAML texts.
  ClusterInfo full = valid();
  full.Monitoring = MonitoringInfo{.MonitoringDatabaseName = "d", .MonitoringClusterName = "c", .Port = 2,
                                   .Hostname = "h<", .Username = "u&", .Password = "p\xe2\x80\xa8"};
  // The escaped <, & and separator characters in the monitoring texts must decode back to their
  // original bytes for the records to compare equal.
  auto back = ClusterInfoFromJSON(ToJSON(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(ClusterInfoJSON, RefusesBadBodiesClearly) {
  struct Case { const char* body; std::string wantPrefix; };
  // Only prefixes are compared, because parse errors append position details. Empty and
  // whitespace-only bodies read as EOF, a cut-off body reads as unexpected EOF, and type
  // mismatches name the field and the expected type.
  const Case cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"{\"id\":", "unexpected EOF"},
      {"{\"id\" 1}", "invalid JSON: "},
      {"[1]", "json: cannot unmarshal array into a cluster record"},
      {"{\"port\":\"80\"}", "json: cannot unmarshal string into field ClusterInfo.port of type int"},
      {"{\"port\":1.5}", "json: cannot unmarshal number 1.5 into field ClusterInfo.port of type int"},
      {"{\"websocket\":1}", "json: cannot unmarshal number 1 into field ClusterInfo.websocket of type bool"},
      {"{\"monitoring\":3}", "json: cannot unmarshal number 3 into field ClusterInfo.monitoring of type MonitoringInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = ClusterInfoFromJSON(c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().substr(0, c.wantPrefix.size()), c.wantPrefix) << got.error().Message();
  }
}

}  // namespace
}  // namespace lumora::config
