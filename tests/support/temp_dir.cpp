/*
 * Gives each test its own directory, made by mkdtemp under $TMPDIR or /tmp, and deletes it with
 * everything in it on destruction. Join, WriteFile and ReadFile all resolve names against that
 * path. If creation fails, gtest records a failure, the path stays empty and the destructor does
 * nothing.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lumora::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp rewrites the six X characters in place, which is why
  // the string's own buffer is passed.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumora-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory from " << pattern;
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Tests may take permissions away (to make writes fail); give them back so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Only real directories get owner rwx back, because removal must list and unlink inside them;
    // symlinks are skipped so nothing outside the tree is touched.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::WriteFile(std::string_view name, std::string_view content, unsigned mode) const {
  const std::string full = Join(name);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
  {
    // The inner scope closes the stream, flushing the content before chmod. Because chmod comes
    // after the write, a read-only mode such as 0444 still ends up with the content written.
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) ADD_FAILURE() << "cannot write " << full;
  }
  ::chmod(full.c_str(), mode);
  return full;
}

std::string TempDir::ReadFile(std::string_view name) const {
  std::ifstream f(Join(name), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace lumora::testing
