// Command-line value types for file paths: each checks its text when set and keeps it absolute.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fs.hpp"

namespace lumora::util {

// The absolute path of an existing file (not a directory), looked up in a given filesystem.
class PflagFilePath {
 public:
  PflagFilePath& SetFs(Fs& fs) {
    fs_ = &fs;
    return *this;
  }
  Result<void> Set(const std::string& text);
  const std::string& String() const { return path_; }
  static const char* Type() { return "FILE_PATH"; }
  // A JSON string, unquoted and then Set; empty bytes change nothing.
  Result<void> UnmarshalJSON(std::string_view bytes);
  Result<std::string> ReadFile() const;

 private:
  std::string path_;
  Fs* fs_ = nullptr;
};

// An absolute path; whether anything exists there is not checked.
class PflagAbsPath {
 public:
  Result<void> Set(const std::string& text);
  const std::string& String() const { return path_; }
  static const char* Type() { return "ABSOLUTE_PATH"; }

 private:
  std::string path_;
};

}  // namespace lumora::util
