// Header map, query parsing and percent-decoding for Request.
#include "server/http/message.hpp"

#include <algorithm>

namespace lumora::server {

namespace {

// Folds only ASCII A to Z; every other byte, UTF-8 included, compares as it is.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Needs two characters after the '%': "a%4" keeps "%4" as written, while "%20" gives 2*16+0 =
    // 32, a space. A decoded '+' from "%2B" is pushed as is, so it never turns into a space.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Scans in arrival order and the first case-insensitive match wins, so "content-type" finds a
// field stored as "Content-Type".
std::optional<std::string> HeaderMap::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return std::nullopt;
}

std::string HeaderMap::Value(std::string_view name) const { return Get(name).value_or(""); }

std::vector<std::string> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

bool HeaderMap::Has(std::string_view name) const { return Get(name).has_value(); }

// Every matching field is removed first, so the new one lands at the end of the order, not where
// the old one stood.
void HeaderMap::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string Request::Var(std::string_view name) const {
  auto it = Vars.find(name);
  return it == Vars.end() ? std::string() : it->second;
}

// Reparses the whole query on each call; the name is compared exactly against the decoded key, so
// "a%62" matches "ab".
std::optional<std::string> Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(Query))
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Request::QueryParams() const { return ParseQuery(Query); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces from "&&" or a trailing "&" are skipped; a piece without '=' gives its name
    // with an empty value, so "x&y=1" yields (x, "") and (y, "1").
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(unescape(k, true), unescape(v, true));
  }
  return out;
}

// Paths keep '+' literal, unlike query strings, since plusIsSpace is false here.
std::string PathUnescape(std::string_view s) { return unescape(s, false); }

}  // namespace lumora::server
