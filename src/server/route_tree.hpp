// An ordered list of routes over the decoded request path: plain-text prefixes, exact paths with
// "{name}" segments as path variables, optional method lists. Unclean paths are redirected (301),
// a path that no route takes gets 404, a path whose methods alone did not match gets 405.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/handler.hpp"

namespace lumora::server {

class RouteTree {
 public:
  // Routes are tried in the order they were added; the first whose matchers all match wins.
  // An empty method list admits every method.
  // A prefix is plain text, not whole segments. It may end in one "{name}" segment, which then
  // matches one non-empty segment of the path (becoming Var(name)) and whatever follows it.
  void Prefix(std::string prefix, Handler handler, std::vector<std::string> methods = {});
  // An exact path; a segment written "{name}" matches one non-empty segment and becomes Var(name).
  void Path(std::string pattern, Handler handler, std::vector<std::string> methods = {});

  // Cleans, dispatches, or answers 301/404/405.
  boost::asio::awaitable<Response> Serve(Request& req) const;

 private:
  struct Route {
    bool prefix = false;
    std::string pattern;
    std::vector<std::string> methods;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// The tree as a handler; the tree is shared, never changed after this.
Handler ToHandler(std::shared_ptr<const RouteTree> tree);

// "/" for empty; a "/" in front; "." and ".." resolved, "//" collapsed (".." stays at the root); a
// trailing "/" kept except for the root.
std::string CleanPath(std::string_view path);
// Escapes a decoded path for a "Location" header (what a path may hold unescaped stays).
std::string EscapePath(std::string_view path);

// The "404 page not found" text reply.
Response NotFound();

}  // namespace lumora::server
