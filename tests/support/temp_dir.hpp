// TempDir: a fresh directory for one test, removed with everything in it when the test ends.
#pragma once

#include <string>
#include <string_view>

namespace lumora::testing {

class TempDir {
 public:
  TempDir();  // under $TMPDIR, else /tmp; the test fails if it cannot be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Join(std::string_view name) const;  // Path() + "/" + name
  // Writes a file (parents made as needed) with the permission bits mode; gives its full path.
  std::string WriteFile(std::string_view name, std::string_view content, unsigned mode = 0644) const;
  // The whole content of a file under the directory; empty when it cannot be read.
  std::string ReadFile(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace lumora::testing
