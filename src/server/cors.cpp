// Cross-origin requests: credentials allowed (so the origin is echoed, never "*"), methods HEAD GET
// POST PUT PATCH DELETE, every request header, preflights cached for 43200 seconds.
#include "server/cors.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "server/http/message.hpp"

namespace lumora::server {

namespace {

// The methods a request may use besides OPTIONS; they are compared after upper-casing, so a
// preflight asking for "patch" matches "PATCH".
const std::vector<std::string> allowedMethods{"HEAD", "GET", "POST", "PUT", "PATCH", "DELETE"};

// Each byte is cast to unsigned char before toupper, so bytes above 127 do not reach it as
// negative values.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// OPTIONS always passes, although it is not in the list.
bool methodAllowed(const std::string& method) {
  const std::string m = upper(method);
  return m == "OPTIONS" || std::find(allowedMethods.begin(), allowedMethods.end(), m) != allowedMethods.end();
}

// Built once per WithCors call and shared by every copy of the returned handler; a "*" entry sets
// any and still stays in list.
struct Origins {
  std::vector<std::string> list;
  bool any = false;
  bool Allows(const std::string& origin) const {
    if (any) return true;
    return std::any_of(list.begin(), list.end(), [&](const std::string& o) { return EqualFold(o, origin); });
  }
};

}  // namespace

// Spaces and commas split tokens and empty tokens are dropped. A letter is upper-cased at the
// start of a token or after '-' or '_', and lower-cased elsewhere. Digits are kept and any other
// byte is discarded. For example, " x-REQUESTED_with,,ab1" gives {"X-Requested_With", "Ab1"}.
std::vector<std::string> ParseHeaderList(std::string_view headerList) {
  std::vector<std::string> out;
  std::string cur;
  bool upperNext = true;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
    upperNext = true;
  };
  for (char raw : headerList) {
    unsigned char c = static_cast<unsigned char>(raw);
    if (c == ' ' || c == ',') {
      flush();
      continue;
    }
    if (std::isalpha(c)) {
      cur.push_back(static_cast<char>(upperNext ? std::toupper(c) : std::tolower(c)));
      upperNext = false;
    } else if (std::isdigit(c)) {
      cur.push_back(static_cast<char>(c));
      upperNext = false;
    } else if (c == '-' || c == '_') {
      cur.push_back(static_cast<char>(c));
      upperNext = true;
    }
  }
  flush();
  return out;
}

// Only "*" turns on any; all other entries must match the Origin header apart from letter case.
Handler WithCors(Handler next, std::vector<std::string> allowedOrigins) {
  auto origins = std::make_shared<Origins>();
  for (auto& o : allowedOrigins) {
    if (o == "*") origins->any = true;
    origins->list.push_back(o);
  }
  return [next = std::move(next), origins](Request& req) -> boost::asio::awaitable<Response> {
    const std::string origin = req.Headers.Value("Origin");
    const std::string requested = req.Headers.Value("Access-Control-Request-Method");
    // An OPTIONS request with Access-Control-Request-Method is answered here and never reaches
    // next. An OPTIONS request without that header goes to next and gets no CORS headers.
    if (req.Method == "OPTIONS" && !requested.empty()) {
      Response res;
      // The Vary headers are set on refusals too, so a cache keys both refusals and grants on the
      // same request headers.
      res.Headers.Add("Vary", "Origin");
      res.Headers.Add("Vary", "Access-Control-Request-Method");
      res.Headers.Add("Vary", "Access-Control-Request-Headers");
      if (!origin.empty() && origins->Allows(origin) && methodAllowed(requested)) {
        auto headers = ParseHeaderList(req.Headers.Value("Access-Control-Request-Headers"));
        res.Headers.Set("Access-Control-Allow-Origin", origin);
        // Only the requested method is echoed, not the whole allowed list.
        res.Headers.Set("Access-Control-Allow-Methods", upper(requested));
        if (!headers.empty()) {
          std::string joined;
          // For example, {"Content-Type", "X-Id"} is joined as "Content-Type, X-Id".
          for (std::size_t i = 0; i < headers.size(); ++i) joined += (i ? ", " : "") + headers[i];
          res.Headers.Set("Access-Control-Allow-Headers", joined);
        }
        res.Headers.Set("Access-Control-Allow-Credentials", "true");
        res.Headers.Set("Access-Control-Max-Age", "43200");
      }
      co_return res;
    }
    Response res = co_await next(req);
    if (req.Method != "OPTIONS") {
      res.Headers.Add("Vary", "Origin");
      // The method is checked here too, so an allowed origin sending, for example, PROPFIND gets
      // Vary but no Allow-Origin.
      if (!origin.empty() && origins->Allows(origin) && methodAllowed(req.Method)) {
        res.Headers.Set("Access-Control-Allow-Origin", origin);
        res.Headers.Set("Access-Control-Allow-Credentials", "true");
      }
    }
    co_return res;
  };
}

}  // namespace lumora::server
