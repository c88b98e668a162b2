// Path helpers: lexical cleaning, absolute paths and candidate lookup.
#include "util/paths.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace lumora::util {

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
  return CleanPath(a + "/" + b);
}

Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Error::FromCode(boost::system::error_code(errno, boost::system::system_category()));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return JoinPath(cwd, path);
}

Result<std::string> ResolveFirstPath(Fs& fs, const std::vector<std::string>& paths) {
  std::vector<std::string> given;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    if (fs.Stat(p)) return p;
    given.push_back(p);
  }
  return Error::New(fmt::format(
      "Failed to locate the following files: {}. Please make sure that at least one of these files exists "
      "and is accessible to the current user",
      ListElements(given)));
}

std::vector<std::string> ResolveAllPaths(Fs& fs, const std::vector<std::string>& paths) {
  std::vector<std::string> found;
  for (const auto& p : paths) {
    if (p.empty()) continue;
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
  for (std::size_t i = 0; i + 1 < items.size(); ++i) out += items[i] + ", ";
  return out + "and " + items.back();
}

}  // namespace lumora::util
