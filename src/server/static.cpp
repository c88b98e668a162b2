// Serving the packed files. Each answer is built whole in memory: the files are small and the
// stored gzip bytes are sent as they are whenever the browser takes gzip and asks for no range.
#include "server/static.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <random>

#include "server/compression.hpp"
#include "server/http/file_backed_bytes.hpp"
#include "server/http/message.hpp"
#include "server/mime.hpp"
#include "server/packed_assets.hpp"
#include "server/reply.hpp"
#include "server/route_tree.hpp"

namespace lumora::server {

namespace {

using Clock = std::chrono::system_clock;

// Set during static initialization; GetStaticBox uses it as every packed file's modification time.
const Clock::time_point processStart = Clock::now();

// HTTP dates carry whole seconds, so the modification time is floored before comparing: a file
// changed at 12:00:00.7 then equals a client date of 12:00:00 taken from Last-Modified.
Clock::time_point truncSeconds(Clock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Only spaces and tabs count as whitespace.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// none means the header is absent or unreadable, so the next check decides; yes and no are the
// condition's outcome.
enum class Cond { none, yes, no };

bool isGetOrHead(const Request& req) { return req.Method == "GET" || req.Method == "HEAD"; }

// If-Match and If-None-Match: no ETag is sent, so only "*" can match.
Cond checkIfMatch(const Request& req) {
  auto im = req.Headers.Get("If-Match");
  if (!im || im->empty()) return Cond::none;
  // Any value beginning with "*" passes, since the file exists; any entity tag fails.
  return trim(*im).starts_with("*") ? Cond::yes : Cond::no;
}

Cond checkIfNoneMatch(const Request& req) {
  auto inm = req.Headers.Get("If-None-Match");
  if (!inm || inm->empty()) return Cond::none;
  // "*" matches every existing file, so the condition is false; a list of tags never matches, so
  // the condition holds.
  return trim(*inm).starts_with("*") ? Cond::no : Cond::yes;
}

Cond checkIfUnmodifiedSince(const Request& req, Clock::time_point mod) {
  auto t = ParseHTTPDate(req.Headers.Value("If-Unmodified-Since"));
  if (!t) return Cond::none;
  return truncSeconds(mod) <= *t ? Cond::yes : Cond::no;
}

Cond checkIfModifiedSince(const Request& req, Clock::time_point mod) {
  // If-Modified-Since is ignored for methods other than GET and HEAD.
  if (!isGetOrHead(req)) return Cond::none;
  auto t = ParseHTTPDate(req.Headers.Value("If-Modified-Since"));
  if (!t) return Cond::none;
  return truncSeconds(mod) <= *t ? Cond::no : Cond::yes;
}

Cond checkIfRange(const Request& req, Clock::time_point mod) {
  if (!isGetOrHead(req)) return Cond::none;
  std::string ir = req.Headers.Value("If-Range");
  if (ir.empty()) return Cond::none;
  if (ir.starts_with("\"") || ir.starts_with("W/")) return Cond::no;  // an ETag; we send none
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::no;
  // Only the exact second matches; an earlier or later date drops the Range header.
  return truncSeconds(mod) == *t ? Cond::yes : Cond::no;
}

Response notModified(Response res) {
  res.Headers.Del("Content-Type");
  res.Headers.Del("Content-Length");
  res.Headers.Del("Content-Encoding");
  res.Status = 304;
  res.Body.clear();
  res.BodyRef = {};
  return res;
}

struct ByteRange {
  std::size_t start, length;
};

struct RangeResult {
  std::vector<ByteRange> ranges;
  std::string error;  // "" when fine
  bool noOverlap = false;
};

bool parseSize(std::string_view s, long long& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole string must be decimal digits: from_chars accepts a leading minus, hence the sign
  // check, and an out-of-range value fails with an error code.
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

// RFC 9110 14.1.2 byte ranges against a content of size bytes.
RangeResult parseRange(std::string_view s, std::size_t size) {
  RangeResult r;
  // With no Range header there are no ranges and no error, so the whole file is sent.
  if (s.empty()) return r;
  constexpr std::string_view b = "bytes=";
  if (!s.starts_with(b)) return {{}, "invalid range"};
  s.remove_prefix(b.size());
  bool noOverlap = false;
  const long long sz = static_cast<long long>(size);
  while (true) {
    auto comma = s.find(',');
    // Empty members between commas are skipped, as in "bytes=0-1,,5-".
    std::string ra = trim(s.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string::npos) return {{}, "invalid range"};
      std::string start = trim(std::string_view(ra).substr(0, dash));
      std::string end = trim(std::string_view(ra).substr(dash + 1));
      long long i = 0;
      // The suffix form "-N" takes the last N bytes, with N clamped to the size: for 100 bytes,
      // "-30" gives start 70 and length 30, and "-500" gives start 0 and length 100.
      if (start.empty()) {
        if (end.empty() || end[0] == '-' || !parseSize(end, i)) return {{}, "invalid range"};
        if (i > sz) i = sz;
        // "-0" selects nothing, but it is not an error on its own.
        if (i == 0) {
          noOverlap = true;
        } else {
          r.ranges.push_back({static_cast<std::size_t>(sz - i), static_cast<std::size_t>(i)});
        }
      } else {
        if (!parseSize(start, i)) return {{}, "invalid range"};
        // A start at or past the end cannot be met; it is noted, and the other members are still
        // served.
        if (i >= sz) {
          noOverlap = true;
        } else if (end.empty()) {
          // The open form "N-" runs to the end: for 100 bytes, "10-" gives start 10 and length 90.
          r.ranges.push_back({static_cast<std::size_t>(i), static_cast<std::size_t>(sz - i)});
        } else {
          long long e = 0;
          if (!parseSize(end, e) || i > e) return {{}, "invalid range"};
          // The end is clamped to the last byte: "90-200" on 100 bytes becomes 90-99, length 10.
          if (e >= sz) e = sz - 1;
          r.ranges.push_back({static_cast<std::size_t>(i), static_cast<std::size_t>(e - i + 1)});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // The answer is 416 only when no member overlapped the content; "bytes=" with no members yields
  // neither ranges nor an error, so the whole file is sent.
  if (noOverlap && r.ranges.empty()) return {{}, "invalid range: failed to overlap", true};
  return r;
}

std::string randomBoundary() {
  // One engine per thread, seeded once, so concurrent requests share no state; 30 draws give 60
  // hex characters.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 30; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(rng() & 0xff));
  return out;
}

std::string contentTypeOf(std::string_view name, std::string_view contentPrefix) {
  std::string t = TypeByExtension(name);
  // The extension decides first; only an unknown extension falls back to sniffing the content
  // prefix.
  return t.empty() ? DetectContentType(contentPrefix) : t;
}

// The file server over the box. storedGzipOK: the caller compresses with gzip and a full answer
// may carry the stored bytes as they are ("Content-Encoding" set here).
Response serveFile(const Request& req, const StaticBox& box, bool storedGzipOK) {
  // A path without a leading "/" gets one before CleanPath, and the "/" is then dropped because
  // box names have none.
  std::string name = CleanPath(req.Path.empty() || req.Path.front() != '/' ? "/" + req.Path : req.Path);
  name.erase(0, 1);
  const StaticBox::File* file = box.Find(name);
  if (!file) return NotFound();

  Response res;
  const auto mod = box.ModTime();
  // Set before the conditional checks, so 304 and 412 answers carry it too.
  res.Headers.Set("Last-Modified", box.ModTimeText());

  // The checks follow the RFC 9110 13.2.2 order: If-Match, or If-Unmodified-Since when it is
  // absent; then If-None-Match, or If-Modified-Since; then If-Range.
  Cond c = checkIfMatch(req);
  if (c == Cond::none) c = checkIfUnmodifiedSince(req, mod);
  if (c == Cond::no) {
    res.Status = 412;
    return res;
  }
  // A failed If-None-Match gives 304 for GET and HEAD and 412 for other methods.
  switch (checkIfNoneMatch(req)) {
    case Cond::no:
      if (isGetOrHead(req)) return notModified(std::move(res));
      res.Status = 412;
      return res;
    case Cond::none:
      if (checkIfModifiedSince(req, mod) == Cond::no) return notModified(std::move(res));
      break;
    case Cond::yes:
      break;
  }
  std::string rangeHeader = req.Headers.Value("Range");
  // A failed If-Range sends the whole file instead of the ranges.
  if (!rangeHeader.empty() && checkIfRange(req, mod) == Cond::no) rangeHeader.clear();

  // This path serves the stored gzip bytes by reference, with no copy or inflate; no
  // Content-Length is set here, and the compression layer removes it anyway.
  if (storedGzipOK && rangeHeader.empty() && file->gzip) {
    res.Headers.Set("Content-Type", file->contentType);
    res.Headers.Set("Accept-Ranges", "bytes");
    res.Headers.Set("Content-Encoding", "gzip");
    if (req.Method != "HEAD") res.BodyRef = file->stored;
    return res;
  }

  // Find succeeded, so Open yields the content here.
  std::string content = box.Open(name).value_or("");
  const std::string& ctype = file->contentType;
  res.Headers.Set("Content-Type", ctype);
  RangeResult ranges = parseRange(rangeHeader, content.size());
  if (!ranges.error.empty()) {
    // The 416 answer replaces res, so Last-Modified has to be copied across.
    Response err = TextError(416, ranges.error);
    if (ranges.noOverlap) err.Headers.Set("Content-Range", fmt::format("bytes */{}", content.size()));
    err.Headers.Set("Last-Modified", res.Headers.Value("Last-Modified"));
    return err;
  }
  std::size_t total = 0;
  for (auto& r : ranges.ranges) total += r.length;
  // For 100 bytes, "bytes=0-79,20-99" sums to 160, so the answer is a 200 with the whole file.
  if (total > content.size()) ranges.ranges.clear();  // asks for more than the file: send it whole

  if (ranges.ranges.size() == 1) {
    const auto& r = ranges.ranges.front();
    res.Status = 206;
    // For a single range, start 10 and length 90 of 100 bytes gives "bytes 10-99/100".
    res.Headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, content.size()));
    res.Body = content.substr(r.start, r.length);
  } else if (ranges.ranges.size() > 1) {
    res.Status = 206;
    const std::string boundary = randomBoundary();
    // The top-level type becomes multipart, and each part repeats the file's own type.
    res.Headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    std::string body;
    bool first = true;
    for (const auto& r : ranges.ranges) {
      body += first ? "--" : "\r\n--";
      first = false;
      body += boundary;
      body += fmt::format("\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", r.start,
                          r.start + r.length - 1, content.size(), ctype);
      body.append(content, r.start, r.length);
    }
    // Each part after the first starts on a new line, and the body ends with the closing boundary
    // followed by "--".
    body += "\r\n--" + boundary + "--\r\n";
    res.Body = std::move(body);
  } else {
    res.Body = std::move(content);
  }
  res.Headers.Set("Accept-Ranges", "bytes");
  // Measured before the HEAD body is dropped, so a HEAD request reports the length GET would send.
  res.Headers.Set("Content-Length", std::to_string(res.Body.size()));
  if (req.Method == "HEAD") res.Body.clear();
  return res;
}

// The compression layer applied to the file server's answer.
Response compress(const Request& req, Response res, const std::string& encoding) {
  // Added to every answer, 304 included, because the content depends on Accept-Encoding.
  res.Headers.Add("Vary", "Accept-Encoding");
  if (res.Status == 304) return res;  // a 304 carries no body and drops "Content-Encoding"
  res.Headers.Del("Content-Length");
  // Only the stored-gzip path sets both a matching Content-Encoding and BodyRef, and those bytes
  // go out as they are.
  if (res.Headers.Value("Content-Encoding") == encoding && !res.BodyRef.empty()) return res;  // stored bytes
  res.Headers.Set("Content-Encoding", encoding);
  // A HEAD request has no body to compress, and no length is sent for it.
  if (req.Method == "HEAD") {
    res.Body.clear();
    res.BodyRef = {};
    return res;
  }
  std::string plain = res.BodyText();
  // Sniffed from the plain bytes, because the compressed ones cannot be.
  if (!res.Headers.Has("Content-Type") && !plain.empty()) res.Headers.Set("Content-Type", DetectContentType(plain));
  // "gzip" gives a gzip stream, and "deflate" goes through DeflateRawBytes.
  res.Body = encoding == "gzip" ? GzipBytes(plain) : DeflateRawBytes(plain);
  res.BodyRef = {};
  return res;
}

}  // namespace

StaticBox::StaticBox(const std::vector<Entry>& entries, Clock::time_point modTime)
    : modTime_(modTime), modTimeText_(HTTPDate(modTime)) {
  for (const auto& e : entries) {
    // An entry counts as gzip when GunzipPrefix succeeds with a zero-byte limit; its type is then
    // sniffed from up to the first 512 inflated bytes, or from the first 512 raw bytes otherwise.
    File f{.stored = e.gz, .gzip = GunzipPrefix(e.gz, 0).has_value(), .contentType = {}};
    const std::string prefix = f.gzip ? GunzipPrefix(e.gz, 512).value_or("") : std::string(e.gz.substr(0, 512));
    f.contentType = contentTypeOf(e.name, prefix);
    // A repeated name replaces the earlier entry, and the set keeps each folder once;
    // "deploy/a/b.js" adds the folder "deploy/a" only, not "deploy".
    files_[e.name] = std::move(f);
    auto slash = e.name.rfind('/');
    folders_.insert(slash == std::string::npos ? std::string() : e.name.substr(0, slash));
  }
}

const StaticBox::File* StaticBox::Find(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

std::optional<std::string_view> StaticBox::Stored(std::string_view name) const {
  const File* f = Find(name);
  if (!f) return std::nullopt;
  return f->stored;
}

std::optional<std::string> StaticBox::Open(std::string_view name) const {
  auto stored = Stored(name);
  if (!stored) return std::nullopt;
  // Bytes that do not inflate are returned as stored.
  if (auto plain = GunzipBytes(*stored)) return plain;
  return std::string(*stored);
}

std::string StaticBox::ReadText(std::string_view name) const { return Open(name).value_or(""); }

bool StaticBox::IsFolder(std::string_view name) const { return folders_.contains(name); }

std::vector<std::string> StaticBox::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, file] : files_) out.push_back(name);
  return out;
}

const StaticBox& GetStaticBox() {
  // A function-local static is built once, on the first call, and concurrent first calls wait for
  // it.
  static const StaticBox box = [] {
    std::vector<StaticBox::Entry> entries;
    for (std::size_t i = 0; i < assets::packedAssetCount; ++i) {
      const auto& a = assets::packedAssets[i];
      entries.push_back({a.name, std::string_view(a.data, a.size)});
      // Packed bytes live as long as the process: large ones can go out by sendfile.
      if (a.size >= http::SendfileMinBytes) http::AddFileBackedBytes(std::string_view(a.data, a.size));
    }
    return StaticBox(entries, processStart);
  }();
  return box;
}

// Tokens are compared whole, so parameters hide them: "gzip;q=0" and "gzip;q=1" never match, while
// "br, gzip" gives "gzip".
std::string ChooseEncoding(std::string_view acceptEncoding) {
  while (true) {
    auto comma = acceptEncoding.find(',');
    std::string token = trim(acceptEncoding.substr(0, comma));
    if (token == "gzip" || token == "deflate") return token;
    if (comma == std::string_view::npos) return "";
    acceptEncoding.remove_prefix(comma + 1);
  }
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](Request& req) -> boost::asio::awaitable<Response> {
    const bool pathOK = req.Path.starts_with(prefix);
    // Both forms must carry the prefix; an empty RawPath means none was kept, so only Path is
    // checked.
    const bool rawOK = req.RawPath.empty() || req.RawPath.starts_with(prefix);
    if (!pathOK || !rawOK) co_return NotFound();
    // The inner handlers see the stripped paths; the outer layers (the access log) get the request
    // back as it came.
    struct Restore {
      Request& req;
      std::string path, rawPath;
      // Runs when the coroutine leaves this scope, whether next finished or threw, so the paths
      // are restored either way.
      ~Restore() {
        req.Path = std::move(path);
        req.RawPath = std::move(rawPath);
      }
    } restore{req, req.Path, req.RawPath};
    req.Path.erase(0, prefix.size());
    if (!req.RawPath.empty()) req.RawPath.erase(0, prefix.size());
    co_return co_await next(req);
  };
}

Handler StaticHandler(std::string prefix, const StaticBox& box) {
  // The box is held by reference and must outlive the handler.
  Handler files = [&box](Request& req) -> boost::asio::awaitable<Response> {
    // Only the first "Accept-Encoding" field counts.
    auto fields = req.Headers.Values("Accept-Encoding");
    const std::string encoding = ChooseEncoding(fields.empty() ? "" : fields.front());
    // Only gzip clients may get the stored bytes as they are; deflate clients get the inflated
    // content compressed again.
    Response res = serveFile(req, box, encoding == "gzip");
    // With no usable encoding, the plain answer goes out without a Vary header.
    if (encoding.empty()) co_return res;
    co_return compress(req, std::move(res), encoding);
  };
  return StripPrefix(std::move(prefix), std::move(files));
}

std::string HTTPDate(Clock::time_point t) {
  // to_time_t drops the sub-second part, and gmtime_r gives UTC to match the GMT suffix.
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string_view HTTPDateNow() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  const std::time_t now = Clock::to_time_t(Clock::now());
  if (now != cachedSecond) {
    cached = HTTPDate(Clock::from_time_t(now));
    cachedSecond = now;
  }
  // The view points into this thread's string, which is rewritten when the second changes; copy it
  // before the next call.
  return cached;
}

std::optional<Clock::time_point> ParseHTTPDate(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  // RFC 9110 5.6.7: IMF-fixdate, then the obsolete RFC 850 and asctime forms.
  static const char* const formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                        "%a %b %e %H:%M:%S %Y"};
  for (const char* f : formats) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), f, &tm);
    // A form matches only if it consumes the whole text, and timegm reads the fields as UTC.
    if (end && *end == '\0') return Clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace lumora::server
