// Route matching, path cleaning and the redirect, 404 and 405 answers.
#include "server/route_tree.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "server/http/message.hpp"
#include "server/reply.hpp"

namespace lumora::server {

namespace {

// Matches an exact-path pattern segment by segment; fills vars on success.
bool matchPattern(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string, std::less<>>& vars) {
  // Variables go to a local map first and reach vars only when every segment matched, so a failed
  // pattern leaves vars untouched. Example: "/u/{id}" against "/u/7" compares "" with "", then "u"
  // with "u", then binds id to "7".
  std::map<std::string, std::string, std::less<>> found;
  while (true) {
    auto pSlash = pattern.find('/');
    auto xSlash = path.find('/');
    std::string_view pSeg = pattern.substr(0, pSlash), xSeg = path.substr(0, xSlash);
    if (pSeg.size() >= 2 && pSeg.front() == '{' && pSeg.back() == '}') {
      if (xSeg.empty()) return false;
      found[std::string(pSeg.substr(1, pSeg.size() - 2))] = std::string(xSeg);
    } else if (pSeg != xSeg) {
      return false;
    }
    // Both strings must run out of slashes at the same step, so "/u/" against "/u" fails here and
    // trailing slashes must agree.
    if ((pSlash == std::string_view::npos) != (xSlash == std::string_view::npos)) return false;
    if (pSlash == std::string_view::npos) break;
    pattern.remove_prefix(pSlash + 1);
    path.remove_prefix(xSlash + 1);
  }
  for (auto& [k, v] : found) vars[k] = std::move(v);
  return true;
}

// A plain-text prefix, or one ending in a "{name}" segment: the text before it, then one non-empty
// segment, then anything.
bool matchPrefix(std::string_view prefix, std::string_view path,
                 std::map<std::string, std::string, std::less<>>& vars) {
  const auto open = prefix.find('{');
  // A "{" without a closing "}" at the very end makes the whole prefix literal text.
  if (open == std::string_view::npos || prefix.back() != '}') return path.starts_with(prefix);
  const std::string_view text = prefix.substr(0, open);
  if (!path.starts_with(text)) return false;
  const std::string_view rest = path.substr(text.size());
  // Example: prefix "/f/{name}" and path "/f/x/y" give text "/f/", rest "x/y" and segment "x". A
  // path "/f/" gives an empty segment and no match.
  const std::string_view segment = rest.substr(0, rest.find('/'));
  if (segment.empty()) return false;
  vars[std::string(prefix.substr(open + 1, prefix.size() - open - 2))] = std::string(segment);
  return true;
}

bool methodAllowed(const std::vector<std::string>& methods, const std::string& method) {
  return methods.empty() || std::find(methods.begin(), methods.end(), method) != methods.end();
}

}  // namespace

void RouteTree::Prefix(std::string prefix, Handler handler, std::vector<std::string> methods) {
  routes_.push_back({true, std::move(prefix), std::move(methods), std::move(handler)});
}

void RouteTree::Path(std::string pattern, Handler handler, std::vector<std::string> methods) {
  routes_.push_back({false, std::move(pattern), std::move(methods), std::move(handler)});
}

boost::asio::awaitable<Response> RouteTree::Serve(Request& req) const {
  // A path that CleanPath would change is redirected to its clean form before any route is tried,
  // so matchers only see clean paths.
  std::string clean = CleanPath(req.Path);
  if (clean != req.Path) {
    Response res;
    res.Status = 301;
    std::string location = EscapePath(clean);
    if (!req.Query.empty()) location += "?" + req.Query;
    res.Headers.Set("Location", location);
    co_return res;
  }
  bool methodMismatch = false;
  for (const Route& r : routes_) {
    // A fresh map for each route, so variables found by a route that is then skipped for its
    // method never reach req.Vars.
    std::map<std::string, std::string, std::less<>> vars;
    bool pathMatches = r.prefix ? matchPrefix(r.pattern, req.Path, vars) : matchPattern(r.pattern, req.Path, vars);
    if (!pathMatches) continue;
    if (!methodAllowed(r.methods, req.Method)) {
      // Remembered instead of answered at once, because a later route may still accept both the
      // path and the method.
      methodMismatch = true;
      continue;
    }
    for (auto& [k, v] : vars) req.Vars[k] = std::move(v);
    co_return co_await r.handler(req);
  }
  // The answer is 405 only when some route's path matched but none of those routes took the
  // method. Otherwise it is 404.
  if (methodMismatch) {
    Response res;
    res.Status = 405;
    co_return res;
  }
  co_return NotFound();
}

Handler ToHandler(std::shared_ptr<const RouteTree> tree) {
  // The lambda holds the shared pointer, so the tree lives as long as any copy of the handler.
  return [tree = std::move(tree)](Request& req) { return tree->Serve(req); };
}

std::string CleanPath(std::string_view path) {
  std::string p = path.empty() ? "/" : std::string(path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty segments from repeated or edge slashes vanish, and so does ".". A ".." drops the last
    // kept segment and does nothing when none is left.
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  // Example: "a//b/./../c/" keeps "a" and "c", giving "/a/c", and the input's trailing slash makes
  // it "/a/c/". "/.." keeps nothing and returns "/".
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      // Every other byte becomes "%" and two upper-case hex digits. A space becomes "%20" and "?"
      // becomes "%3F", so neither can start a query in the Location.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Response NotFound() { return TextError(404, "404 page not found"); }

}  // namespace lumora::server
