// The cluster API's router and handlers, driven in process with a real state manager.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <regex>
#include <thread>

#include "config/server.hpp"
#include "config/state_manager.hpp"
#include "server/api.hpp"
#include "server/api_test_support.hpp"
#include "server/static.hpp"
#include "util/mem_fs.hpp"

namespace lumora::server {
namespace {

using testing::LinesLog;
using testing::MakeRequest;
using testing::Serve;

// The "id" in this body is ignored: creation assigns a fresh one, as the create test shows.
const std::string validBody = R"({"id":"abc","name":"one","hostname":"db1","port":3306})";

struct APIFixture {
  // Members are built before the body runs, so conf, log, state and box already exist when the
  // handler is made from them; mutations must be set first because the handler is made here.
  explicit APIFixture(bool mutations = true, std::string root = "/api") {
    conf.AllowClusterMutations = mutations;
    handler = APIHandler(root, log, state, conf, APIOptions{.box = &box});
  }
  Response Do(std::string method, std::string target, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Serve(handler, MakeRequest(std::move(method), std::move(target), std::move(body), std::move(headers)));
  }
  std::string Add(const std::string& name) {
    Response r = Do("POST", "/api/clusters", R"({"name":")" + name + R"(","hostname":"h","port":1})");
    EXPECT_EQ(r.Status, 200) << r.Body;
    // EXPECT rather than ASSERT, so a failed create goes on to parse the error body, and the parse
    // throws.
    return std::string(boost::json::parse(r.Body).at("cluster").at("id").as_string());
  }

  config::ServerConfig conf = config::NewServerConfig();
  LinesLog log;
  config::StateManager state;
  StaticBox box{{}, std::chrono::system_clock::now()};
  Handler handler;
};

TEST(APIHandler, AnswersEveryRowOfTheRouteTable) {
  struct Case {
    bool mutations;
    const char* method;
    const char* target;
    int status;
    // "*" skips the body check and, for a 200, the Content-Type check too.
    std::string body;  // "" for none; "*" for anything
  };
  const Case cases[] = {
      {true, "GET", "/api/ping", 200, "{\"success\":true}\n"},
      {true, "GET", "/api/ping/", 200, "{\"success\":true}\n"},
      {true, "GET", "/api/pingpong", 200, "{\"success\":true}\n"},
      {true, "POST", "/api/ping", 405, ""},
      {true, "HEAD", "/api/ping", 405, ""},
      {true, "get", "/api/ping", 405, ""},
      {true, "GET", "/api/metrics", 200, "*"},
      {true, "POST", "/api/metrics", 405, ""},
      {true, "GET", "/api/clusters", 200, "{\"clusters\":[]}\n"},
      {true, "GET", "/api/clusters/some-id", 200, "{\"clusters\":[]}\n"},
      {true, "GET", "/api/clustersX", 200, "{\"clusters\":[]}\n"},
      {true, "DELETE", "/api/clusters", 405, ""},
      {true, "DELETE", "/api/clusters/", 405, ""},
      {true, "DELETE", "/api/clusters/nope", 404, "404 not found\n"},
      {true, "DELETE", "/api/clusters/nope/more", 404, "404 not found\n"},
      {true, "PUT", "/api/clusters", 405, ""},
      {true, "POST", "/api/clusters/x", 400, "400 failed to parse request body: EOF\n"},
      {false, "POST", "/api/clusters", 405, ""},
      {false, "DELETE", "/api/clusters/x", 405, ""},
      {false, "GET", "/api/clusters", 200, "{\"clusters\":[]}\n"},
      {true, "GET", "/api/kerberos-authentication", 401, "Unauthorised.\n\n"},
      {true, "PATCH", "/api/kerberos-authentication", 401, "Unauthorised.\n\n"},
      {true, "GET", "/api/kerberos-authentication/", 404, "404 page not found\n"},
      {true, "GET", "/api/saml-login", 400, "URL parameter clusterId is missing\n"},
      {true, "POST", "/api/saml-login", 405, ""},
      {true, "POST", "/api/saml-assert", 400, "Could not find request with relay state: \n"},
      {true, "GET", "/api/saml-assert", 405, ""},
      {true, "GET", "/api/nothing", 404, "404 page not found\n"},
      {true, "GET", "/api", 404, "404 page not found\n"},
      {true, "GET", "/api/./ping", 301, ""},
  };
  // Two fixtures, each with its own state, one per setting of AllowClusterMutations.
  APIFixture on(true), off(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.mutations ? "" : " (mutations off)"));
    // The table shows prefix routing ("/api/pingpong" and "/api/clustersX" reach their handlers)
    // and case-sensitive methods ("get" gets 405). The Kerberos route is exact: its trailing slash
    // gets 404. POST on a cluster subpath still reaches create and fails on the empty body. With
    // mutations off, writes get 405 while reads still work.
    Response res = (c.mutations ? on : off).Do(c.method, c.target);
    EXPECT_EQ(res.Status, c.status);
    if (c.body != "*") EXPECT_EQ(res.Body, c.body);
    // Successful JSON answers carry text/json.
    if (c.status == 200 && c.body != "*") EXPECT_EQ(res.Headers.Value("Content-Type"), "text/json");
    // A 405 has an empty body and no headers at all.
    if (c.status == 405) EXPECT_TRUE(res.Headers.Empty());
    // Error answers with a body carry plain text plus nosniff; 405 is left out because it has
    // neither.
    if (c.status >= 400 && !c.body.empty() && c.status != 405) {
      EXPECT_EQ(res.Headers.Value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.Headers.Value("X-Content-Type-Options"), "nosniff");
    }
  }
  // The dot-segment redirect goes to the cleaned path and keeps the query string.
  EXPECT_EQ(on.Do("GET", "/api/./ping?x=1").Headers.Value("Location"), "/api/ping?x=1");
}

TEST(APIHandler, MountsUnderAnyRootPath) {
  APIFixture f(true, "/lumora/api");
  EXPECT_EQ(f.Do("GET", "/lumora/api/ping").Status, 200);
  // The old root is not served once the handler is mounted elsewhere.
  EXPECT_EQ(f.Do("GET", "/api/ping").Status, 404);
}

TEST(CreateCluster, AddsARecordWithAFreshIDAndAnswersIt) {
  APIFixture f;
  Response first = f.Do("POST", "/api/clusters", validBody);
  ASSERT_EQ(first.Status, 200) << first.Body;
  EXPECT_EQ(first.Headers.Value("Content-Type"), "text/json");
  ASSERT_EQ(first.Body.back(), '\n');
  auto got = boost::json::parse(first.Body).at("cluster").as_object();
  const std::string id(got.at("id").as_string());
  // Version-4 UUID form: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  EXPECT_EQ(first.Body,
            "{\"cluster\":{\"id\":\"" + id +
                "\",\"name\":\"one\",\"description\":\"\",\"hostname\":\"db1\",\"port\":3306,\"profile\":\"\","
                "\"websocket\":false,\"websocketSSL\":false,\"kerberosAutoLogin\":false,\"monitoring\":null,"
                "\"samlEnabled\":false}}\n");
  // Posting the identical body again is not refused as a duplicate; it yields a second record.
  Response second = f.Do("POST", "/api/clusters", validBody);
  ASSERT_EQ(second.Status, 200);
  const std::string id2(boost::json::parse(second.Body).at("cluster").at("id").as_string());
  EXPECT_NE(id, id2);
  auto list = f.state.Read();
  // The state keeps creation order.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, id);
  EXPECT_EQ(list[1].ID, id2);
  // The offset 14 is the length of {"clusters":[{, so the first listed object is the first created
  // and "id" is its first member.
  EXPECT_EQ(f.Do("GET", "/api/clusters").Body.find("\"id\":\"" + id + "\""), std::string("{\"clusters\":[{").size());
}

TEST(CreateCluster, RefusesBadBodiesWithTheirFault) {
  struct Case { const char* name; std::string body; int status; std::string want; };  // want: body prefix
  const Case cases[] = {
      {"empty body", "", 400, "400 failed to parse request body: EOF\n"},
      {"not json", "{nope", 400, "400 failed to parse request body: "},
      {"wrong type", R"({"port":"x"})", 400, "400 failed to parse request body: json: cannot unmarshal"},
      {"empty name", R"({"hostname":"h"})", 400, "This cluster is not valid: the cluster name cannot be empty\n"},
      {"ssl without websocket", R"({"name":"n","hostname":"h","websocketSSL":true})", 400,
       "This cluster is not valid: the cluster cannot have websocketSSL enabled without websocket also enabled\n"},
      {"too large", R"({"name":"n","hostname":"h","description":")" + std::string(maxAPIBodyBytes, 'x') + "\"}", 413,
       "413 request body larger than 1048576 bytes\n"},
  };
  APIFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = f.Do("POST", "/api/clusters", c.body);
    EXPECT_EQ(res.Status, c.status);
    // rfind at position 0 tests for a prefix, since some parser messages vary after it.
    EXPECT_EQ(res.Body.rfind(c.want, 0), 0u) << res.Body;
  }
  // No refused body leaves a record behind.
  EXPECT_TRUE(f.state.Read().empty());
}

TEST(CreateCluster, KeepsTheSAMLSettingsOutOfJSONAndEscapesForHTML) {
  APIFixture f;
  Response res = f.Do("POST", "/api/clusters",
                      R"({"NAME":"<b>&\u2028","hostname":"h","samlAssertionAudience":"x","SAMLIdpMetadaURL":"y","extra":1})");
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_NE(res.Body.find(R"("name":"\u003cb\u003e\u0026\u2028")"), std::string::npos) << res.Body;
  // The first "saml" in the body is samlEnabled, so no SAML setting is echoed.
  EXPECT_EQ(res.Body.find("saml"), res.Body.find("samlEnabled"));
  auto list = f.state.Read();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "<b>&\u2028");
  // SAML settings sent in the body are dropped on create, as is the unknown "extra" field.
  EXPECT_TRUE(list[0].SAMLAssertionAudience.empty());
  EXPECT_TRUE(list[0].SAMLIdpMetadaURL.empty());
}

TEST(DeleteCluster, RemovesEveryRecordWithTheID) {
  APIFixture f;
  const std::string keep = f.Add("keep");
  // Two records sharing one ID are added straight to the state, past the API.
  ASSERT_TRUE(f.state.Transaction([](std::vector<config::ClusterInfo> list) -> Result<std::vector<config::ClusterInfo>> {
    config::ClusterInfo twin{.ID = "twin", .Name = "t", .Hostname = "h"};
    list.push_back(twin);
    list.push_back(twin);
    return list;
  }));
  Response res = f.Do("DELETE", "/api/clusters/twin");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, "{\"success\":true}\n");
  ASSERT_EQ(f.state.Read().size(), 1u);
  EXPECT_EQ(f.state.Read()[0].ID, keep);
  // Once both twins are gone, the ID is unknown.
  EXPECT_EQ(f.Do("DELETE", "/api/clusters/twin").Status, 404);
  // A trailing slash after the ID still deletes.
  EXPECT_EQ(f.Do("DELETE", "/api/clusters/" + keep + "/").Status, 200);
  EXPECT_TRUE(f.state.Read().empty());
  // Successful deletes log nothing.
  EXPECT_TRUE(f.log.Lines().empty());
}

TEST(ClusterMutations, AreRefusedFromOtherOrigins) {
  struct Case { const char* origin; int status; };
  const Case cases[] = {
      {nullptr, 200},
      {"http://127.0.0.1:8080", 200},
      {"HTTPS://127.0.0.1:8080", 200},
      {"https://trusted.example", 200},
      {"http://127.0.0.1:9090", 403},
      {"https://evil.example", 403},
      {"null", 403},
  };
  APIFixture f;
  // Set after the fixture is built; the allowlisted case passing shows that the handler sees the
  // change.
  f.conf.CORSAllowedOrigins = {"https://trusted.example"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin ? c.origin : "(none)");
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.origin) headers.emplace_back("Origin", c.origin);
    // Taken per case: allowed cases delete what they add, and refused ones leave one victim.
    const std::size_t before = f.state.Read().size();
    Response add = f.Do("POST", "/api/clusters", validBody, headers);
    EXPECT_EQ(add.Status, c.status) << add.Body;
    if (c.status == 403) {
      EXPECT_EQ(add.Body, "cross-origin request refused\n");
      EXPECT_EQ(f.state.Read().size(), before);
      // Created with no Origin, so only the delete below runs with the refused origin.
      const std::string id = f.Add("victim");
      EXPECT_EQ(f.Do("DELETE", "/api/clusters/" + id, "", headers).Status, 403);
      EXPECT_EQ(f.state.Read().size(), before + 1);
    } else {
      const std::string id(boost::json::parse(add.Body).at("cluster").at("id").as_string());
      EXPECT_EQ(f.Do("DELETE", "/api/clusters/" + id, "", headers).Status, 200);
    }
  }
  // The list stays readable from anywhere.
  EXPECT_EQ(f.Do("GET", "/api/clusters", "", {{"Origin", "https://evil.example"}}).Status, 200);
}

TEST(ClusterMutations, ReportAStateFileThatCannotBeWritten) {
  APIFixture f;
  util::MemFs fs;
  f.state.LinkToDisk(fs, "/state/state.hcl");
  const std::string id = f.Add("stored");
  ASSERT_TRUE(fs.Get("/state/state.hcl"));
  EXPECT_NE(fs.Get("/state/state.hcl")->find(id), std::string::npos);

  // Only renames fail, with EIO; writing the state file fails at the rename step.
  fs.Fault = [](std::string_view op, const std::string&) -> std::optional<int> {
    return op == "rename" ? std::optional<int>(EIO) : std::nullopt;
  };
  Response add = f.Do("POST", "/api/clusters", validBody);
  EXPECT_EQ(add.Status, 500);
  EXPECT_EQ(add.Body, "500 internal server error\n");
  // A failed create answers a generic 500 and puts the cause only in the log.
  EXPECT_TRUE(f.log.Contains("Failed to commit StateManager transaction: ")) << ::testing::PrintToString(f.log.Lines());
  Response del = f.Do("DELETE", "/api/clusters/" + id);
  // A failed delete answers 400 and puts the commit error in the body.
  EXPECT_EQ(del.Status, 400);
  EXPECT_EQ(del.Body.rfind("400 failed to commit transaction: ", 0), 0u) << del.Body;
  fs.Fault = nullptr;
  // The failed rename left the previous file, which still holds the first cluster.
  EXPECT_NE(fs.Get("/state/state.hcl")->find(id), std::string::npos);  // the file kept its content
}

TEST(ClusterMutations, ConcurrentCreatesAllLand) {
  APIFixture f;
  util::MemFs fs;
  f.state.LinkToDisk(fs, "/state/state.hcl");
  // 80 creates from eight threads, each Add running its own io_context.
  constexpr int threads = 8, perThread = 10;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) f.Add("c" + std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& w : workers) w.join();
  const auto list = f.state.Read();
  // No update is lost in memory, and the file names every record as a cluster block.
  ASSERT_EQ(list.size(), std::size_t(threads * perThread));
  const std::string file = fs.Get("/state/state.hcl").value_or("");
  for (const auto& c : list) EXPECT_NE(file.find("cluster \"" + c.ID + "\""), std::string::npos) << c.ID;
}

TEST(MutationOriginAllowed, ComparesSchemeAndHostWithoutCase) {
  // Host and port must match as written, ignoring case; no default port is supplied, so the second
  // call fails.
  EXPECT_TRUE(MutationOriginAllowed("http://Example.com:80", "example.com:80", {}));
  EXPECT_FALSE(MutationOriginAllowed("http://example.com", "example.com:80", {}));
  // Only http and https schemes pass, and an empty host never matches.
  EXPECT_FALSE(MutationOriginAllowed("ftp://example.com", "example.com", {}));
  EXPECT_FALSE(MutationOriginAllowed("http://", "", {}));
  // Allowlist entries are also compared without case.
  EXPECT_TRUE(MutationOriginAllowed("https://a.example", "x", {"https://A.example"}));
}

}  // namespace
}  // namespace lumora::server
