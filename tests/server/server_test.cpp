// The running server over loopback: routes under two base URLs, path cleaning, compression,
// conditional and range answers, the cross-origin layer, the access log, metrics and listener errors.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "server/access_log.hpp"
#include "server/cors.hpp"
#include "server/metrics.hpp"
#include "server/static.hpp"
#include "test_server.hpp"

namespace lumora::server {
namespace {

using testing::Fetch;
using testing::Get;
using testing::TestBox;
using testing::TestServer;

// About 3000 repeated bytes, so compressed bodies come out clearly smaller than the plain one.
const std::string appJS = "console.log(\"" + std::string(3000, 'a') + "\");\n";

// Built once on first use and shared by every test. The index holds the {{.JsBaseURL}}
// placeholder, and the favicon string is given length 8 so its leading zero bytes are kept.
const TestBox& box() {
  static TestBox b(std::map<std::string, std::string>{{"index-lumora.html", "<!DOCTYPE html><html><base href=\"{{.JsBaseURL}}dist/\">INDEX</html>"},
                    {"app.js", appJS},
                    {"deploy/favicon.ico", std::string("\x00\x00\x01\x00rest", 8)},
                    {"notes.LICENSE.txt", "licence text"}});
  return b;
}

// The index page is recognised by its INDEX marker.
bool isIndex(const testing::HttpReply& r) { return r.body.find("INDEX") != std::string::npos; }

TEST(Server, RoutesUnderTheBaseURL) {
  // want classifies the reply: index page, a file from dist, the plain 404 text, or other for
  // anything else such as /api routes and /proxy without a trailing slash.
  struct Case { const char* base; const char* path; const char* want; };  // index, file, 404, other
  // Under "/" both "/dist" and "/distX" are 404, while under "/lumora/" the paths "/lumora" and
  // "/lumoraX" both get the index and "/other" gets 404.
  const Case cases[] = {
      {"/", "/", "index"},                  {"/", "/clusters/abc", "index"},
      {"/", "/proxy/", "index"},            {"/", "/proxy/x", "index"},
      {"/", "/dist/app.js", "file"},        {"/", "/dist/deploy/favicon.ico", "file"},
      {"/", "/dist", "404"},                {"/", "/distX", "404"},
      {"/", "/dist/nothing.js", "404"},     {"/", "/api/ping", "other"},
      {"/", "/proxy", "other"},             {"/lumora/", "/lumora", "index"},
      {"/lumora/", "/lumora/", "index"},    {"/lumora/", "/lumoraX", "index"},
      {"/lumora/", "/other", "404"},        {"/lumora/", "/lumora/dist/app.js", "file"},
      {"/lumora/", "/lumora/api/ping", "other"},
  };
  std::string base;
  std::unique_ptr<TestServer> srv;
  // The cases are grouped by base, so the server is rebuilt only when the base changes; reset()
  // stops the old server before the new one is built.
  for (const auto& c : cases) {
    if (base != c.base) {
      srv.reset();
      base = c.base;
      auto conf = config::NewServerConfig();
      conf.BaseURL = base;
      srv = std::make_unique<TestServer>(conf, &box().Box());
      ASSERT_NE(srv->Port(), 0);
    }
    SCOPED_TRACE(std::string(c.base) + " " + c.path);
    auto r = Get(srv->URL(c.path));
    std::string got = isIndex(r) ? "index"
                      : r.status == 404 && r.body == "404 page not found\n" ? "404"
                      : r.status == 200 && (r.body == appJS || r.body.size() == 8) ? "file"
                                                                                    : "other";
    EXPECT_EQ(got, c.want) << r.status << " " << r.body;
  }
}

TEST(Server, IndexPageAndItsHeaders) {
  auto conf = config::NewServerConfig();
  conf.BaseURL = "/lumora/";
  TestServer srv(conf, &box().Box());
  // The index is served for any method, with the placeholder replaced by the base URL:
  // "{{.JsBaseURL}}dist/" becomes "/lumora/dist/".
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = Fetch(method, srv.URL("/lumora/x"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<!DOCTYPE html><html><base href=\"/lumora/dist/\">INDEX</html>");
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_FALSE(r.Has("content-encoding"));
    EXPECT_FALSE(r.Has("last-modified"));
  }
  auto head = Fetch("HEAD", srv.URL("/lumora/"));
  EXPECT_EQ(head.status, 200);
  // HEAD gets status 200 and no body.
  EXPECT_TRUE(head.body.empty());
}

TEST(Server, UncleanPathsAreRedirected) {
  TestServer srv(config::NewServerConfig(), &box().Box());
  struct Case { const char* path; const char* location; };
  // Each unclean path gets a 301 to its cleaned form: doubled slashes collapsed and "." and ".."
  // resolved, with the query and percent-escapes kept as sent.
  const Case cases[] = {{"/dist//x.js", "/dist/x.js"}, {"/dist/a/../x.js", "/dist/x.js"},
                        {"/a/./b?q=1&r", "/a/b?q=1&r"}, {"/a%20b//c", "/a%20b/c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(srv.URL(c.path));
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Header("location"), c.location);
    EXPECT_TRUE(r.body.empty());
  }
}

TEST(Server, CompressionFollowsTheFirstExactToken) {
  TestServer srv(config::NewServerConfig(), &box().Box());
  struct Case { const char* acceptEncoding; const char* want; };  // "" means uncompressed
  // Tokens are trimmed and matched whole: "gzip;q=1.0" carries a parameter and is not compressed,
  // "br" is not offered, and in " identity , gzip" gzip is chosen.
  const Case cases[] = {{"gzip, deflate, br", "gzip"}, {"deflate, gzip", "deflate"}, {"gzip;q=1.0", ""},
                        {"br", ""},                    {nullptr, ""},               {" identity , gzip", "gzip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptEncoding ? c.acceptEncoding : "(none)");
    std::vector<std::string> headers;
    if (c.acceptEncoding) headers.push_back(std::string("Accept-Encoding: ") + c.acceptEncoding);
    auto r = Get(srv.URL("/dist/app.js"), headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r.Header("content-encoding"), c.want);
    EXPECT_EQ(r.Header("accept-ranges"), "bytes");
    if (std::string(c.want) == "gzip") {
      EXPECT_EQ(GunzipBytes(r.body).value_or("?"), appJS);
    } else if (std::string(c.want) == "deflate") {
      // The deflate body is only checked to differ from and be smaller than the plain file.
      EXPECT_NE(r.body, appJS);
      EXPECT_LT(r.body.size(), appJS.size());
    } else {
      EXPECT_EQ(r.body, appJS);
      EXPECT_EQ(r.Header("content-length"), std::to_string(appJS.size()));
    }
    // Compressed replies drop Content-Length and add Accept-Encoding to Vary; uncompressed ones do
    // the reverse.
    EXPECT_EQ(r.Has("content-length"), std::string(c.want).empty());
    EXPECT_EQ(r.Header("vary").find("Accept-Encoding") != std::string::npos, !std::string(c.want).empty());
  }
  // The 404 text is compressed too when gzip is accepted.
  auto missing = Get(srv.URL("/dist/nothing.js"), {"Accept-Encoding: gzip"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("content-encoding"), "gzip");
  EXPECT_EQ(GunzipBytes(missing.body).value_or("?"), "404 page not found\n");
  // The .txt extension gives text/plain.
  auto sniffed = Get(srv.URL("/dist/notes.LICENSE.txt"));
  EXPECT_EQ(sniffed.Header("content-type"), "text/plain; charset=utf-8");
  auto icon = Get(srv.URL("/dist/deploy/favicon.ico"), {"Accept-Encoding: gzip"});
  EXPECT_EQ(icon.Header("content-type"), "image/x-icon");
}

TEST(Server, ConditionalAndRangeRequests) {
  TestServer srv(config::NewServerConfig(), &box().Box());
  auto first = Get(srv.URL("/dist/app.js"));
  auto second = Get(srv.URL("/dist/app.js"));
  // Last-Modified is the same on repeated requests, and neither ETag nor Cache-Control is sent.
  const std::string lastModified = first.Header("last-modified");
  ASSERT_FALSE(lastModified.empty());
  EXPECT_EQ(second.Header("last-modified"), lastModified);
  EXPECT_FALSE(first.Has("etag"));
  EXPECT_FALSE(first.Has("cache-control"));

  struct Case { std::vector<std::string> headers; std::string want; };  // status and what matters
  const Case cases[] = {
      {{"If-Modified-Since: " + lastModified}, "304 body=0"},
      {{"If-Modified-Since: " + lastModified, "Accept-Encoding: gzip"}, "304 body=0"},
      {{"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}, "200"},
      {{"If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}, "412"},
      {{"If-None-Match: *"}, "304 body=0"},
      {{"Range: bytes=0-3"}, "206 bytes 0-3/" + std::to_string(appJS.size()) + " consl"},
      {{"Range: bytes=-2"}, "206 bytes " + std::to_string(appJS.size() - 2) + "-" + std::to_string(appJS.size() - 1) +
                                "/" + std::to_string(appJS.size())},
      {{"Range: bytes=100000-"}, "416 bytes */" + std::to_string(appJS.size())},
      {{"Range: bytes=0-1,4-5"}, "206 multipart"},
      {{"Range: bytes=0-3", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"}, "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front());
    auto r = Get(srv.URL("/dist/app.js"), c.headers);
    std::string got = std::to_string(r.status);
    if (r.status == 304) got += " body=" + std::to_string(r.body.size());
    // Two ranges come back as multipart/byteranges, with each part carrying its own Content-Range.
    if (r.status == 206 && r.Header("content-type").starts_with("multipart/byteranges; boundary=")) {
      got += " multipart";
      EXPECT_NE(r.body.find("Content-Range: bytes 0-1/"), std::string::npos);
      EXPECT_NE(r.body.find("Content-Range: bytes 4-5/"), std::string::npos);
    } else if (r.status == 206 || r.status == 416) {
      got += " " + r.Header("content-range");
      // A 4-byte body is "cons"; the "l" appended after it makes the "consl" expected by the first
      // range case.
      if (r.body.size() == 4) got += " " + r.body.substr(0, 4) + "l";
    }
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
}

TEST(Server, CrossOriginLayerOnlyForListedOrigins) {
  auto conf = config::NewServerConfig();
  // Only this origin may receive cross-origin headers.
  conf.CORSAllowedOrigins = {"http://ok.example"};
  TestServer srv(conf, &box().Box());
  auto ok = Fetch("OPTIONS", srv.URL("/api/clusters"),
                  {"Origin: http://ok.example", "Access-Control-Request-Method: DELETE",
                   "Access-Control-Request-Headers: content-type,x-requested-with"});
  // The preflight gets 200 with an empty body; allow-methods echoes only the requested method, the
  // requested headers come back in canonical form, max-age is 43200 seconds (12 hours), and Vary
  // lists the three request headers in order.
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(ok.Header("access-control-allow-origin"), "http://ok.example");
  EXPECT_EQ(ok.Header("access-control-allow-methods"), "DELETE");
  EXPECT_EQ(ok.Header("access-control-allow-headers"), "Content-Type, X-Requested-With");
  EXPECT_EQ(ok.Header("access-control-allow-credentials"), "true");
  EXPECT_EQ(ok.Header("access-control-max-age"), "43200");
  EXPECT_EQ(ok.HeaderValues("vary"),
            (std::vector<std::string>{"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}));

  struct Case { const char* method; std::vector<std::string> headers; };
  // An unlisted origin, an unlisted method, a simple GET from another origin or no Origin at all
  // still get 200, with no access-control-allow header but a Vary header.
  const Case refused[] = {
      {"OPTIONS", {"Origin: http://evil.example", "Access-Control-Request-Method: DELETE"}},
      {"OPTIONS", {"Origin: http://ok.example", "Access-Control-Request-Method: PROPFIND"}},
      {"GET", {"Origin: http://evil.example"}},
      {"GET", {}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.headers.empty() ? "no origin" : c.headers.front());
    auto r = Fetch(c.method, srv.URL("/"), c.headers);
    EXPECT_EQ(r.status, 200);
    for (auto& [k, v] : r.headers) EXPECT_FALSE(k.starts_with("access-control-allow")) << k;
    EXPECT_FALSE(r.HeaderValues("vary").empty());
  }
  // The origin matches without regard to case and is echoed as sent; a simple request varies only
  // on Origin.
  auto simple = Get(srv.URL("/"), {"Origin: http://OK.example"});
  EXPECT_EQ(simple.Header("access-control-allow-origin"), "http://OK.example");
  EXPECT_EQ(simple.Header("access-control-allow-credentials"), "true");
  EXPECT_EQ(simple.HeaderValues("vary"), std::vector<std::string>{"Origin"});
}

TEST(Server, AccessLogLineForEveryRequest) {
  TestServer srv(config::NewServerConfig(), &box().Box());
  Get(srv.URL("/dist/app.js?x=\"y\""));
  Fetch("OPTIONS", srv.URL("/"), {"Origin: http://a", "Access-Control-Request-Method: GET"});
  Fetch("HEAD", srv.URL("/"));
  // Waits until three lines are written before reading them.
  ASSERT_TRUE(srv.Log().WaitWrites(3));
  auto lines = srv.Log().Writes();
  // Common Log Format: client address, two dashes, time with zone offset, quoted request line,
  // status and byte count.
  const std::regex clf(
      R"(127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "([A-Z]+) (\S+) HTTP/1\.1" (\d+) (\d+)\n)");
  std::vector<std::string> got;
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, clf)) << l;
    got.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str());
  }
  // Quotes in the target are logged as \", and the OPTIONS and HEAD replies log 0 bytes.
  EXPECT_EQ(got, (std::vector<std::string>{"GET /dist/app.js?x=\\\"y\\\" 200 " + std::to_string(appJS.size()),
                                           "OPTIONS / 200 0", "HEAD / 200 0"}));
}

TEST(AccessLog, ConnectionTokensAreRedacted) {
  struct Case { const char* target; const char* want; };
  // An id value is redacted only when it has three dot-separated parts, as a JWT does; "c1", other
  // parameters and dots in the path are left alone.
  const Case cases[] = {
      {"/proxy?id=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "/proxy?id=REDACTED"},
      {"/proxy?a=1&id=aaa.bbb.ccc&b=2", "/proxy?a=1&id=REDACTED&b=2"},
      {"/proxy?id=c1", "/proxy?id=c1"},
      {"/proxy?hostname=h&port=4000", "/proxy?hostname=h&port=4000"},
      {"/a.b.c", "/a.b.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(RedactTarget(c.target), c.want);
  }
}

TEST(Cors, RequestedHeaderNamesAreCanonicalised) {
  // Names are trimmed, and each word after - or _ is capitalised with the rest in lower case; the
  // non-ASCII letter is dropped, so "X-Ünder" gives "X-Nder".
  EXPECT_EQ(ParseHeaderList("content-type,  x-requested_with ,X-Ünder"),
            (std::vector<std::string>{"Content-Type", "X-Requested_With", "X-Nder"}));
}

TEST(Server, RequestMetricsCountAPIRequestsOnly) {
  TestServer srv(config::NewServerConfig(), &box().Box());
  // An unknown method gets 405 and is not counted.
  EXPECT_EQ(Fetch("PROPFIND", srv.URL("/api/propfind")).status, 405);
  Get(srv.URL("/api/counted"));
  Get(srv.URL("/dist/app.js"));
  Get(srv.URL("/index-not-counted"));
  const std::string text = DefaultRegistry().Gather();
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(lumora_http_requests_total\{code="\d+",method="get",path="/api/counted"\} 1)")))
      << text;
  EXPECT_NE(text.find("lumora_http_duration_seconds_count{path=\"/api/counted\"} 1"), std::string::npos);
  EXPECT_EQ(text.find("/api/propfind"), std::string::npos);
  EXPECT_EQ(text.find("/dist/app.js"), std::string::npos);
  EXPECT_EQ(text.find("/index-not-counted"), std::string::npos);
  for (const char* family : {"# TYPE process_resident_memory_bytes gauge", "# TYPE process_open_fds gauge",
                             "# TYPE process_cpu_seconds_total counter",
                             "promhttp_metric_handler_requests_total{code=\"200\"}"})
    EXPECT_NE(text.find(family), std::string::npos) << family;
}

TEST(Server, ListenerErrorsEndServingAtOnce) {
  struct Case { std::string host; int port; std::string want; };
  // The host is joined to the port without brackets, so "::1:8080" is refused as an address and
  // serving ends with that error.
  const Case cases[] = {{"::1", 8080, "listen tcp: address ::1:8080: too many colons in address"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto conf = config::NewServerConfig();
    conf.Host = c.host;
    conf.Port = c.port;
    testing::CapturingLog log;
    auto state = config::NewStateManager();
    ServeHooks hooks;
    hooks.box = &box().Box();
    hooks.unregisterMetricsOnExit = true;
    auto res = ServeWithHooks(log, conf, *state, hooks);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << res.error().Message();
    // Both log lines are written before the listener fails.
    EXPECT_EQ(log.Logs(), (std::vector<std::string>{"Listening on " + c.host + ":" + std::to_string(c.port),
                                                    "HTTPS configuration was not detected, serving with HTTP"}));
  }
}

TEST(Server, ShutdownLogsAndEndsWithoutError) {
  auto srv = std::make_unique<TestServer>(config::NewServerConfig(), &box().Box());
  Get(srv->URL("/"));
  // After Stop, the result must be success and the last log line "Closing connections".
  srv->Stop();
  EXPECT_TRUE(srv->ResultOf());
  auto logs = srv->Log().Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "Closing connections");
}

}  // namespace
}  // namespace lumora::server
