/*
 * Turns a handler's Response into the bytes of an HTTP/1.x response head and the framing that goes
 * with it. BuildResponseHead first picks one of three framings: a computed Content-Length,
 * chunked, or body-until-close. The choice rests on the status, the request method, the version
 * and whether Content-Encoding or Content-Length is already set. It then writes the status line,
 * Date, the handler's fields, the framing fields and the blank line, cleaning names and values as
 * they go in.
 */
#include "server/http/response_head.hpp"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace lumora::server::http {

namespace {

// 1xx, 204 and 304 never carry a body, whatever the request method was.
bool bodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

bool tokenChar(unsigned char c) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  // isalnum gets an unsigned char so bytes above 127 are not passed as negative values.
  return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!tokenChar(c)) return false;
  return true;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  const std::size_t from = out.size();
  out.append(value);
  // Only the value's bytes, from offset from onward, are rewritten; a value "a\r\nb" goes out as
  // "a  b".
  if (value.find_first_of("\r\n") != std::string_view::npos)
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                    [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out.append("\r\n");
}

void appendNumber(std::string& out, std::size_t n, int base) {
  // 24 bytes hold any 64-bit size in base 10 (at most 20 digits) or base 16.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, base);
  out.append(buf, end);
}

}  // namespace

ResponseFraming BuildResponseHead(const Response& res, std::string_view body, std::string_view date,
                                  bool headRequest, bool keepAlive, unsigned version) {
  ResponseFraming f;
  const bool allowed = bodyAllowed(res.Status);
  const bool encoded = res.Headers.Has("Content-Encoding");
  bool chunked = false, untilClose = false, addLength = false;
  if (allowed && !res.Headers.Has("Content-Length")) {
    // An encoded HEAD answer falls through both branches and so carries neither a length nor
    // chunking; a plain HEAD still gets body.size().
    if (encoded && !headRequest) {
      // A compressed answer carries no length, like a streamed one: chunked for HTTP/1.1, and for
      // HTTP/1.0 (which knows no chunks) the end of the body is the end of the connection.
      (version >= 11 ? chunked : untilClose) = true;
    } else if (!(headRequest && encoded)) {
      addLength = true;
    }
  }
  // With untilClose only the close can end the body, so keep-alive is refused even when asked.
  f.keepAlive = keepAlive && !untilClose;
  f.sendBody = allowed && !headRequest;

  std::string& out = f.head;
  out.reserve(256);
  out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out, static_cast<std::size_t>(res.Status), 10);
  out.push_back(' ');
  out.append(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res.Status)));
  out.append("\r\n");
  if (!date.empty()) appendField(out, "Date", date);
  for (const auto& [name, value] : res.Headers.Fields()) {
    // Connection is skipped because it is written below from f.keepAlive alone.
    if (!validFieldName(name) || EqualFold(name, "Connection")) continue;
    appendField(out, name, value);
  }
  if (addLength) {
    out.append("Content-Length: ");
    appendNumber(out, body.size(), 10);
    out.append("\r\n");
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  if (version >= 11 && !f.keepAlive) out.append("Connection: close\r\n");
  if (version < 11 && f.keepAlive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  // For a 300-byte chunked body the head ends "12c\r\n" and the trailer ends that chunk and adds
  // the last one; an empty body gets only the last chunk.
  if (chunked && f.sendBody) {
    if (!body.empty()) {
      appendNumber(out, body.size(), 16);
      out.append("\r\n");
      f.trailer = "\r\n0\r\n\r\n";
    } else {
      out.append("0\r\n\r\n");
    }
  }
  return f;
}

}  // namespace lumora::server::http
