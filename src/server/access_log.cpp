// Common Log Format: host - user [02/Jan/2006:15:04:05 -0700] "GET /uri HTTP/1.1" 200 123
#include "server/access_log.hpp"

#include <fmt/format.h>

#include <ctime>

#include "io/logger.hpp"
#include "server/http/message.hpp"

namespace lumora::server {

namespace {

// Go-style quoting without the surrounding quotes: printable runes stay, the rest is escaped.
bool printableRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xa0) return false;
  if (r == 0xad) return false;
  if ((r >= 0x200b && r <= 0x200f) || (r >= 0x2028 && r <= 0x202e) || (r >= 0x2060 && r <= 0x206f)) return false;
  if (r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb)) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xf0000) return false;
  return true;
}

// Decodes one UTF-8 rune; len 0 for an invalid byte.
char32_t decodeRune(std::string_view s, std::size_t& len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  len = 0;
  if (c < 0x80) {
    len = 1;
    return c;
  }
  // Lead bytes 0xc0, 0xc1 and above 0xf4 are refused since they start only overlong or
  // out-of-range sequences; a sequence longer than the rest of s is invalid too.
  int n = (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
  if (n == 0 || s.size() < static_cast<std::size_t>(n)) return 0;
  // The mask keeps the lead byte's payload bits: for é, bytes c3 a9, n is 2, mask 0x1f leaves
  // 0x03, and the continuation adds 0x29 to make 0xe9.
  char32_t r = c & (0xff >> (n + 1));
  for (int i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b(i) & 0x3f);
  }
  // Overlong three- and four-byte forms, UTF-16 surrogates and values past U+10FFFF are invalid;
  // two-byte overlongs were already refused by the lead-byte check.
  if ((n == 3 && (r < 0x800 || (r >= 0xd800 && r <= 0xdfff))) || (n == 4 && (r < 0x10000 || r > 0x10ffff)))
    return 0;
  len = static_cast<std::size_t>(n);
  return r;
}

std::string quoteURI(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t len = 0;
    char32_t r = decodeRune(s, len);
    // An invalid byte becomes a hex escape and the scan resumes one byte later, so a lone 0xff
    // shows as \xff.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    // Quotes and backslashes are printable yet escaped, so the URI cannot end the quoted request
    // field of the log line early.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (printableRune(r)) {
      out.append(s.substr(0, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7f) out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          else if (r < 0x10000) out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          else out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
      }
    }
    s.remove_prefix(len);
  }
  return out;
}

bool base64urlPart(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '=')) return false;
  return true;
}

// A JSON Web Token: three base64url parts separated by dots (the signature may be empty only for
// unsigned tokens, which we treat alike).
bool looksLikeJWT(std::string_view v) {
  auto d1 = v.find('.');
  if (d1 == std::string_view::npos) return false;
  auto d2 = v.find('.', d1 + 1);
  // Exactly two dots are required; header and payload must be non-empty and the signature may be
  // empty, so "a.b." matches and "a..c" does not.
  if (d2 == std::string_view::npos || v.find('.', d2 + 1) != std::string_view::npos) return false;
  return base64urlPart(v.substr(0, d1)) && base64urlPart(v.substr(d1 + 1, d2 - d1 - 1)) &&
         (d2 + 1 == v.size() || base64urlPart(v.substr(d2 + 1)));
}

std::string hostOnly(std::string_view addr) {
  // A bracketed address with a port, "[::1]:8080", gives "::1"; without "]:" the address is kept
  // whole.
  if (addr.starts_with("[")) {
    auto close = addr.find("]:");
    if (close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
    return std::string(addr);
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

std::size_t bodyBytesWritten(const Request& req, const Response& res) {
  // These responses carry no body, so 0 is logged whatever BodySize reports.
  if (req.Method == "HEAD" || res.Status == 304 || res.Status == 204 || (res.Status >= 100 && res.Status < 200))
    return 0;
  return res.BodySize();
}

// The local time of a line, formatted once per second per thread.
std::string_view logTime(std::time_t t) {
  // The cache is per thread, so no lock is taken; the returned view stays valid only until this
  // thread formats another second.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  if (t != cachedSecond) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    cached.assign(buf, std::strftime(buf, sizeof buf, "%d/%b/%Y:%H:%M:%S %z", &tm));
    cachedSecond = t;
  }
  return cached;
}

}  // namespace

std::string RedactTarget(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    // substr with npos takes the rest, so the last parameter is handled like the others; empty
    // parts between "&&" are kept.
    std::string_view part = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    auto eq = part.find('=');
    // Name and value are tested after PathUnescape but the name is copied as written:
    // "/p?x=1&id=a.b.c" becomes "/p?x=1&id=REDACTED".
    if (eq != std::string_view::npos && PathUnescape(part.substr(0, eq)) == "id" &&
        looksLikeJWT(PathUnescape(part.substr(eq + 1)))) {
      out.append(part.substr(0, eq + 1));
      out += "REDACTED";
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string AccessLogLine(const Request& req, std::chrono::system_clock::time_point arrived, int status,
                          std::size_t size) {
  const std::string_view when = logTime(std::chrono::system_clock::to_time_t(arrived));
  std::string uri = req.Target;
  // An HTTP/2 CONNECT carries its target authority in Host, so that is logged.
  if (req.Method == "CONNECT" && req.Proto == "HTTP/2.0") uri = req.Host;
  if (uri.empty()) uri = req.Path + (req.Query.empty() ? "" : "?" + req.Query);
  // Redaction runs before quoting so the token test sees raw text; a missing user is shown as "-".
  return fmt::format("{} - {} [{}] \"{} {} {}\" {} {}\n", hostOnly(req.RemoteAddr), req.User.empty() ? "-" : req.User,
                     when, req.Method, quoteURI(RedactTarget(uri)), req.Proto, status, size);
}

Handler WithAccessLog(Handler next, io::LoggerWriter& log) {
  return [next = std::move(next), &log](Request& req) -> boost::asio::awaitable<Response> {
    // Taken before awaiting next, so the line carries the arrival time, not the completion time.
    const auto arrived = std::chrono::system_clock::now();
    Response res = co_await next(req);
    if (res.takeOver) {
      // The line waits for the relay to end; the request is copied, the handler's frame is gone then.
      auto before = std::move(res.afterTakeOver);
      // log is captured by reference, so it must outlive this handler and any pending
      // afterTakeOver; taken-over responses log size 0 after the earlier callback has run.
      res.afterTakeOver = [before = std::move(before), &log, reqCopy = req, arrived, status = res.Status] {
        if (before) before();
        log.Write(AccessLogLine(reqCopy, arrived, status, 0));
      };
      co_return res;
    }
    log.Write(AccessLogLine(req, arrived, res.Status, bodyBytesWritten(req, res)));
    co_return res;
  };
}

}  // namespace lumora::server
