// Request and Response: our own records of one HTTP exchange, the same for HTTP/1.1 and HTTP/2, so
// that handlers never see Beast or nghttp2.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora {
class Error;  // util/error.hpp
}

namespace lumora::server::http {
class WebSocket;  // server/http/websocket.hpp
}

namespace lumora::server {

// Header fields in arrival order; names compare without regard to letter case.
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or nothing.
  std::optional<std::string> Get(std::string_view name) const;
  // The first value of the field, or "" when absent.
  std::string Value(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string Method;      // as received, e.g. "GET"
  std::string Target;      // the request-target as received ("/a%20b?x=1"); for CONNECT the authority
  std::string Path;        // decoded path ("/a b")
  std::string RawPath;     // escaped path as received, when it differs from Path; else ""
  std::string Query;       // raw query without "?"
  std::string Proto = "HTTP/1.1";
  std::string Host;        // the "Host" header or the HTTP/2 ":authority"
  std::string User;        // user information of an absolute-form target, rarely set
  HeaderMap Headers;
  std::string Body;
  std::string RemoteAddr;  // "ip:port" ("[v6]:port" for IPv6)
  bool TLS = false;
  std::map<std::string, std::string, std::less<>> Vars;  // path variables filled by the route tree

  // A path variable, "" when the route had none of that name.
  std::string Var(std::string_view name) const;
  // The first value of a query parameter (percent- and "+"-decoded), or nothing.
  std::optional<std::string> QueryValue(std::string_view name) const;
  // All query parameters in order, decoded.
  std::vector<std::pair<std::string, std::string>> QueryParams() const;
};

struct Response {
  int Status = 200;
  HeaderMap Headers;
  std::string Body;
  // Bytes that outlive the server (packed files, the rendered index page), sent after Body without
  // a copy.
  std::string_view BodyRef;
  // Set by the one handler that keeps the connection (the WebSocket proxy): the session then does
  // not write this response but upgrades the connection and hands the socket over.
  std::function<boost::asio::awaitable<void>(std::unique_ptr<http::WebSocket>)> takeOver;
  // Runs once a taken-over connection has ended (or its upgrade failed): the access log's line.
  std::function<void()> afterTakeOver;
  // Runs with the reason when the upgrade of a taken-over connection fails: the proxy's log line.
  std::function<void(const Error&)> upgradeFailed;

  std::size_t BodySize() const { return Body.size() + BodyRef.size(); }
  // Body and BodyRef as one text (copies).
  std::string BodyText() const { return Body + std::string(BodyRef); }
};

// Splits "a=1&b=x%20y" into decoded pairs ("+" is a space); malformed escapes stay as written.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
// Percent-decoding of a path; "+" stays.
std::string PathUnescape(std::string_view s);

}  // namespace lumora::server
