// Path cleaning and route matching of the route tree.
#include "server/route_tree.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/http/message.hpp"

namespace lumora::server {
namespace {

// Runs the tree's Serve coroutine on a private io_context. io.run() returns once the coroutine
// ends, and the future then yields its Response or rethrows its exception. req is captured by
// reference and outlives run().
Response serve(const RouteTree& tree, Request req) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<Response> { co_return co_await tree.Serve(req); },
                                   boost::asio::use_future);
  io.run();
  return fut.get();
}

// The handler's body is the text, plus ":" and the clusterId variable when the matched route bound
// one. So "one:c1" shows both which route ran and what it captured.
Handler answer(std::string text) {
  return [text](Request& req) -> boost::asio::awaitable<Response> {
    Response r;
    r.Body = text + (req.Var("clusterId").empty() ? "" : ":" + req.Var("clusterId"));
    co_return r;
  };
}

TEST(CleanPath, ResolvesDotsSlashesAndKeepsTheTrailingSlash) {
  struct Case { const char* in; const char* want; };
  // Cases: an empty path becomes "/", a relative path gains a leading slash and repeated slashes
  // collapse. ".." removes one segment but never climbs above the root, and a trailing slash
  // survives except where the path resolves to the root, as "/a/.." gives "/".
  const Case cases[] = {{"", "/"},          {"a/b", "/a/b"},           {"/dist//x.js", "/dist/x.js"},
                        {"/dist/a/../x.js", "/dist/x.js"}, {"/../..", "/"},  {"/a/./b/", "/a/b/"},
                        {"/", "/"},         {"//", "/"},               {"/a/..", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(RouteTree, FirstMatchWinsWithVariablesRedirectsAnd405) {
  RouteTree tree;
  // Routes are tried in the order they were added. A route whose method list does not hold the
  // request method is passed over, so later routes still get a chance.
  tree.Path("/api/clusters/{clusterId}", answer("one"), {"DELETE"});
  tree.Path("/api/clusters", answer("list"), {"GET"});
  tree.Prefix("/api", answer("api"));
  struct Case { const char* method; const char* path; const char* query; std::string want; };
  const Case cases[] = {
      {"DELETE", "/api/clusters/c1", "", "200 one:c1"},
      {"GET", "/api/clusters/c1", "", "200 api"},  // the method list fails; the prefix takes it
      {"GET", "/api/clusters", "", "200 list"},
      {"GET", "/api/x/../clusters", "a=1", "301 /api/clusters?a=1"},
      {"GET", "/other", "", "404 404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req;
    req.Method = c.method;
    req.Path = c.path;
    req.Query = c.query;
    Response res = serve(tree, req);
    std::string got = std::to_string(res.Status) + " " + (res.Status == 301 ? res.Headers.Value("Location") : res.Body);
    EXPECT_EQ(got, c.want);
  }
  RouteTree strict;
  strict.Path("/api/ping", answer("pong"), {"GET"});
  Request req;
  // Method names are compared case-sensitively: "get" matches the path but not "GET", giving 405
  // rather than 404.
  req.Method = "get";
  req.Path = "/api/ping";
  EXPECT_EQ(serve(strict, req).Status, 405);
}

TEST(RouteTree, PrefixesArePlainTextAndMayEndInAVariable) {
  RouteTree tree;
  // A prefix may end in a variable, which binds exactly one non-empty segment.
  // "/api/clusters/c1/more" binds "c1", while "/api/clusters/" finds no segment and falls through
  // to 404.
  tree.Prefix("/api/clusters/{clusterId}", answer("one"), {"DELETE"});
  tree.Prefix("/api/ping", answer("pong"));
  struct Case { const char* method; const char* path; std::string want; };
  const Case cases[] = {
      {"DELETE", "/api/clusters/c1", "200 one:c1"},
      {"DELETE", "/api/clusters/c1/more", "200 one:c1"},  // the variable is one segment; the rest follows
      {"DELETE", "/api/clusters/", "404 404 page not found\n"},  // no segment for the variable
      {"DELETE", "/api/clustersx", "404 404 page not found\n"},
      {"GET", "/api/pingpong", "200 pong"},  // not whole segments
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req;
    req.Method = c.method;
    req.Path = c.path;
    Response res = serve(tree, req);
    EXPECT_EQ(std::to_string(res.Status) + " " + res.Body, c.want);
  }
}

}  // namespace
}  // namespace lumora::server
