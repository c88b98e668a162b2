// Path helpers shared by the configuration side: cleaning, making absolute, and finding which of
// several candidate files exist.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/fs.hpp"

namespace lumora::util {

// Lexical clean: repeated slashes, "." and ".." elements removed; "" becomes ".".
std::string CleanPath(const std::string& path);
// a and b joined by "/" and cleaned.
std::string JoinPath(const std::string& a, const std::string& b);
// path made absolute against the current working directory, and cleaned.
Result<std::string> AbsPath(const std::string& path);

// The first non-empty path that exists, or an error naming them all.
Result<std::string> ResolveFirstPath(Fs& fs, const std::vector<std::string>& paths);
// The non-empty paths that exist, in order, each text only once.
std::vector<std::string> ResolveAllPaths(Fs& fs, const std::vector<std::string>& paths);
// "", "x", "x and y", "x, y, and z".
std::string ListElements(const std::vector<std::string>& items);

// text in double quotes with escapes for quotes, backslashes, control characters and bytes that
// are not UTF-8 ("a\tb" for a tab), so a path shows unambiguously on one line.
std::string Quote(std::string_view text);

}  // namespace lumora::util
