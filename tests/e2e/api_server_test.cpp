// The cluster API of the built server, over HTTP on loopback, with its state file on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/api_process.hpp"
#include "support/temp_dir.hpp"

namespace lumora::e2e {
namespace {

// The bytes StateManager writes for an empty list.
const std::string emptyState = "version = 1\n\n\n";

// port is declared before proc, so it is already set when proc's initialiser passes it to the
// child.
struct Server {
  explicit Server(lumora::testing::TempDir& dir, const std::string& configExtra = "")
      : port(FreePort()),
        proc(LUMORA_BINARY,
             {"--config", dir.WriteFile("config.hcl", configExtra), "--state", dir.Join("state.hcl"), "--log",
              dir.Join("server.log"), "--host", "127.0.0.1", "--port", std::to_string(port)},
             dir.Join("out.txt"), port) {
    ready = proc.WaitReady();
  }
  HTTPReply Do(const std::string& method, const std::string& target, const std::string& body = "",
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Request(port, method, target, body, headers);
  }
  // Returns the 36-character id of hex digits and dashes from the reply, or "" on any non-200
  // answer; callers treat "" as a failed create.
  std::string AddCluster(const std::string& name) {
    HTTPReply r = Do("POST", "/api/clusters", R"({"name":")" + name + R"(","hostname":"db","port":3306})");
    std::smatch m;
    if (r.status != 200 || !std::regex_search(r.body, m, std::regex("\"id\":\"([0-9a-f-]{36})\""))) return "";
    return m[1];
  }
  int port;
  ServerProcess proc;
  bool ready = false;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(APIServer, AnswersTheRouteAndFailureTables) {
  lumora::testing::TempDir dir;
  dir.WriteFile("state.hcl", emptyState);
  Server s(dir);
  ASSERT_TRUE(s.ready) << readFile(dir.Join("out.txt"));
  struct Case { const char* method; std::string target; std::string body; int status; std::string want; };
  // A trailing slash on ping still matches; a method the route does not take gets 405 with an
  // empty body; GET ignores a suffix on /api/clusters, while DELETE of an unknown id gives 404.
  const Case cases[] = {
      {"GET", "/api/ping", "", 200, "{\"success\":true}\n"},
      {"GET", "/api/ping/", "", 200, "{\"success\":true}\n"},
      {"POST", "/api/ping", "", 405, ""},
      {"HEAD", "/api/clusters", "", 405, ""},
      {"PROPFIND", "/api/clusters", "", 405, ""},
      {"GET", "/api/clusters", "", 200, "{\"clusters\":[]}\n"},
      {"GET", "/api/clusters/x", "", 200, "{\"clusters\":[]}\n"},
      {"DELETE", "/api/clusters", "", 405, ""},
      {"DELETE", "/api/clusters/nope", "", 404, "404 not found\n"},
      {"POST", "/api/clusters", "", 400, "400 failed to parse request body: EOF\n"},
      {"POST", "/api/clusters", "{\"hostname\":\"h\"}", 400, "This cluster is not valid: the cluster name cannot be empty\n"},
      {"GET", "/api/kerberos-authentication", "", 401, "Unauthorised.\n\n"},
      {"GET", "/api/saml-login?user=u", "", 400, "URL parameter clusterId is missing\n"},
      {"POST", "/api/saml-assert", "", 400, "Could not find request with relay state: \n"},
      {"GET", "/api/nothing", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HTTPReply r = s.Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    // A HEAD reply has no body to compare.
    if (c.method != std::string("HEAD")) EXPECT_EQ(r.body, c.want);
    if (c.status == 200) EXPECT_EQ(r.Header("content-type"), "text/json");
  }
  // With a Negotiate header the route answers 200 and echoes the token text after the scheme.
  HTTPReply token = s.Do("GET", "/api/kerberos-authentication", "", {{"Authorization", "Negotiate abc def"}});
  EXPECT_EQ(token.status, 200);
  EXPECT_EQ(token.body, "abc def");
  // A request carrying a foreign Origin is refused with 403 before any cluster is created.
  HTTPReply cross = s.Do("POST", "/api/clusters", R"({"name":"n","hostname":"h"})", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, "cross-origin request refused\n");
  // 2 << 20 is 2097152 bytes of spaces, which the server rejects as too large.
  HTTPReply big = s.Do("POST", "/api/clusters", std::string(2 << 20, ' '));
  EXPECT_EQ(big.status, 413);
}

TEST(APIServer, KeepsCreatedClustersAcrossARestart) {
  lumora::testing::TempDir dir;
  dir.WriteFile("state.hcl", emptyState);
  std::string id;
  {
    Server s(dir);
    ASSERT_TRUE(s.ready) << readFile(dir.Join("out.txt"));
    // In the JSON body the name is kept \"quoted\", so the stored name holds quotes that must be
    // escaped in the state file and again in the listing.
    id = s.AddCluster("kept \\\"quoted\\\"");
    ASSERT_FALSE(id.empty());
    const std::string gone = s.AddCluster("deleted");
    EXPECT_EQ(s.Do("DELETE", "/api/clusters/" + gone).status, 200);
  }
  EXPECT_NE(readFile(dir.Join("state.hcl")).find("cluster \"" + id + "\""), std::string::npos);
  Server again(dir);
  ASSERT_TRUE(again.ready) << readFile(dir.Join("out.txt"));
  HTTPReply list = again.Do("GET", "/api/clusters");
  EXPECT_NE(list.body.find("\"id\":\"" + id + "\",\"name\":\"kept \\\"quoted\\\"\""), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("deleted"), std::string::npos);
}

TEST(APIServer, ConcurrentCreatesAllLandInTheStateFile) {
  lumora::testing::TempDir dir;
  dir.WriteFile("state.hcl", emptyState);
  Server s(dir);
  ASSERT_TRUE(s.ready) << readFile(dir.Join("out.txt"));
  // 64 creates over 8 connections at once; every id must be distinct, non-empty and present in the
  // file, so no concurrent save may overwrite another.
  constexpr int clients = 8, each = 8;
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      for (int i = 0; i < each; ++i) {
        std::string id = s.AddCluster("c" + std::to_string(c) + "-" + std::to_string(i));
        // std::set is not safe for concurrent inserts, hence the lock.
        std::lock_guard lock(mu);
        ids.insert(id);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), std::size_t(clients * each));
  EXPECT_EQ(ids.count(""), 0u);
  const std::string file = readFile(dir.Join("state.hcl"));
  for (const auto& id : ids) EXPECT_NE(file.find("cluster \"" + id + "\""), std::string::npos) << id;
}

TEST(APIServer, RefusesMutationsWhenTheConfigurationDisablesThem) {
  lumora::testing::TempDir dir;
  dir.WriteFile("state.hcl", "version = 1\n\ncluster \"fixed\" {\n  name = \"n\"\n  hostname = \"h\"\n}\n");
  // With this option the server still lists clusters but refuses both mutating routes.
  Server s(dir, "disableClusterMutations = true\n");
  ASSERT_TRUE(s.ready) << readFile(dir.Join("out.txt"));
  EXPECT_EQ(s.Do("POST", "/api/clusters", R"({"name":"n","hostname":"h"})").status, 405);
  // Deleting an existing cluster gives 405 here, not 200.
  EXPECT_EQ(s.Do("DELETE", "/api/clusters/fixed").status, 405);
  HTTPReply list = s.Do("GET", "/api/clusters");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"id\":\"fixed\""), std::string::npos) << list.body;
}

TEST(APIServer, CountsAndTimesItsRequests) {
  lumora::testing::TempDir dir;
  dir.WriteFile("state.hcl", emptyState);
  Server s(dir);
  ASSERT_TRUE(s.ready) << readFile(dir.Join("out.txt"));
  s.Do("GET", "/api/ping");
  s.Do("GET", "/api/ping");
  s.Do("get", "/api/ping");
  s.Do("PROPFIND", "/api/ping");
  s.Do("DELETE", "/api/clusters/a");
  s.Do("GET", "/api/nothing");
  s.Do("GET", "/");
  HTTPReply m = s.Do("GET", "/api/metrics");
  ASSERT_EQ(m.status, 200);
  // The two GETs count as 200; the lower-case get answers 405 but is counted under method get and
  // in the ping timings, making 3; PROPFIND and "/" are not counted; the scrape's own request is
  // not yet in the metrics it returns.
  for (const std::string want : {
           R"(lumora_http_requests_total{code="200",method="get",path="/api/ping"} 2)",
           R"(lumora_http_requests_total{code="405",method="get",path="/api/ping"} 1)",
           R"(lumora_http_requests_total{code="404",method="delete",path="/api/clusters/a"} 1)",
           R"(lumora_http_requests_total{code="404",method="get",path="/api/nothing"} 1)",
           R"(lumora_http_duration_seconds_count{path="/api/ping"} 3)",
           R"(lumora_http_duration_seconds_count{path="/api/metrics"} 0)",
       }) {
    EXPECT_NE(m.body.find(want), std::string::npos) << want << "\n" << m.body;
  }
  EXPECT_EQ(m.body.find("propfind"), std::string::npos);
  EXPECT_EQ(m.body.find("path=\"/\""), std::string::npos);
}

}  // namespace
}  // namespace lumora::e2e
