// An in-memory filesystem for tests, with optional injected failures.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "util/fs.hpp"

namespace lumora::util {

class MemFs final : public Fs {
 public:
  // Called before each operation ("stat", "read", "open", "write", "sync", "close", "rename",
  // "remove", "chmod", "syncdir", "mkdir") with the path; an errno makes that operation fail.
  std::function<std::optional<int>(std::string_view op, const std::string& path)> Fault;

  // Test helpers: put or look at a file directly.
  void Put(const std::string& path, std::string content, std::uint32_t mode = 0644);
  std::optional<std::string> Get(const std::string& path) const;
  std::optional<std::uint32_t> ModeOf(const std::string& path) const;
  std::vector<std::string> List() const;  // every file path, sorted

  bool IsOs() const override { return false; }
  Result<FileStat> Stat(const std::string& path) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode, std::uint32_t perm) override;
  Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, const std::string& pattern) override;
  Result<void> Rename(const std::string& from, const std::string& to) override;
  Result<void> Remove(const std::string& path) override;
  Result<void> Chmod(const std::string& path, std::uint32_t perm) override;
  Result<void> SyncDir(const std::string& dir) override;
  Result<void> MkdirAll(const std::string& path, std::uint32_t perm) override;

 private:
  friend class MemFile;
  struct Node {
    std::string content;
    std::uint32_t mode = 0644;
    bool isDir = false;
  };
  std::optional<Error> fault(std::string_view op, const std::string& path);
  static std::string clean(const std::string& path);

  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;
  unsigned tempCounter_ = 0;
};

}  // namespace lumora::util
