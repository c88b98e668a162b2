// Path helpers: lexical cleaning, absolute paths and candidate lookup.
#include "util/paths.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace lumora::util {

// Cleans lexically: empty and . elements are dropped, and .. removes the element before it. A ..
// that has nothing to remove is kept in a relative path but dropped at the root, e.g. a/../../b
// gives ../b and /../x gives /x. An empty result becomes a single dot.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // b is always put beneath a, even when it starts with a slash: JoinPath("/x", "/y") gives /x/y.
  return CleanPath(a + "/" + b);
}

Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string cwd(4096, '\0');
  // Starts with a 4096-byte buffer and doubles it while getcwd reports ERANGE; any other errno
  // becomes the error.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Error::FromCode(boost::system::error_code(errno, boost::system::system_category()));
    cwd.resize(cwd.size() * 2);
  }
  // getcwd writes a NUL-terminated string, so the buffer is cut at its first NUL.
  cwd.resize(cwd.find('\0'));
  return JoinPath(cwd, path);
}

Result<std::string> ResolveFirstPath(Fs& fs, const std::vector<std::string>& paths) {
  std::vector<std::string> given;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    // The first candidate that Stat accepts wins, and later ones are never looked at; any Stat
    // error counts as not found.
    if (fs.Stat(p)) return p;
    given.push_back(p);
  }
  // The message lists only the non-empty candidates, in the order given.
  return Error::New(fmt::format(
      "Failed to locate the following files: {}. Please make sure that at least one of these files exists "
      "and is accessible to the current user",
      ListElements(given)));
}

std::vector<std::string> ResolveAllPaths(Fs& fs, const std::vector<std::string>& paths) {
  std::vector<std::string> found;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    // Keeps the given order and drops empty entries, exact duplicates and paths that Stat refuses.
    if (std::find(found.begin(), found.end(), p) != found.end()) continue;
    if (!fs.Stat(p)) continue;
    found.push_back(p);
  }
  return found;
}

std::string ListElements(const std::vector<std::string>& items) {
  switch (items.size()) {
    case 0: return "";
    case 1: return items[0];
    case 2: return items[0] + " and " + items[1];
    default: break;
  }
  std::string out;
  // Three or more items take a comma before the final and: a, b, and c.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) out += items[i] + ", ";
  return out + "and " + items.back();
}

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // Control bytes without a short escape, and DEL, become \x with two lowercase hex digits, e.g.
    // byte 0x01 gives \x01.
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // A valid multi-byte UTF-8 sequence is kept; a stray byte is shown as \xNN.
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // The sequence is kept only when all n bytes lie within s and every byte after the first has
    // the form 10xxxxxx.
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, n));
      // Skips the remaining bytes of the sequence; the loop's own ++i moves past the last one.
      i += n - 1;
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  out += '"';
  return out;
}

}  // namespace lumora::util
