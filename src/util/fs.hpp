// The filesystem interface that the configuration side reads and writes through, with the
// operating system's implementation (OsFs) and an in-memory one for tests (MemFs, util/mem_fs).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace lumora::util {

struct FileStat {
  bool IsDir = false;
  std::uint32_t Mode = 0;  // permission bits
  std::int64_t Size = 0;
};

// An open file. Close is explicit so its error can be checked; the destructor closes quietly.
class File {
 public:
  virtual ~File() = default;
  virtual const std::string& Name() const = 0;
  virtual Result<std::size_t> Write(std::string_view data) = 0;  // writes all of data or fails
  virtual Result<void> Sync() = 0;                                // flush to stable storage
  virtual Result<void> Close() = 0;
};

enum class OpenMode {
  WriteOnlyExisting,  // O_WRONLY: no create, no truncate
  AppendCreate,       // O_WRONLY|O_APPEND|O_CREAT
  CreateExclusive,    // O_WRONLY|O_CREAT|O_EXCL
};

class Fs {
 public:
  virtual ~Fs() = default;
  virtual bool IsOs() const = 0;  // the real filesystem (owners can be changed)
  virtual Result<FileStat> Stat(const std::string& path) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  virtual Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode, std::uint32_t perm) = 0;
  // A new file in dir whose name is pattern with the last "*" replaced by a random text.
  virtual Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, const std::string& pattern) = 0;
  virtual Result<void> Rename(const std::string& from, const std::string& to) = 0;
  virtual Result<void> Remove(const std::string& path) = 0;
  virtual Result<void> Chmod(const std::string& path, std::uint32_t perm) = 0;
  virtual Result<void> SyncDir(const std::string& dir) = 0;  // makes a rename in dir durable
  virtual Result<void> MkdirAll(const std::string& path, std::uint32_t perm) = 0;
};

class OsFs final : public Fs {
 public:
  bool IsOs() const override { return true; }
  Result<FileStat> Stat(const std::string& path) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode, std::uint32_t perm) override;
  Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, const std::string& pattern) override;
  Result<void> Rename(const std::string& from, const std::string& to) override;
  Result<void> Remove(const std::string& path) override;
  Result<void> Chmod(const std::string& path, std::uint32_t perm) override;
  Result<void> SyncDir(const std::string& dir) override;
  Result<void> MkdirAll(const std::string& path, std::uint32_t perm) override;
};

// The system's error for errno, with the path in the text as the C library would name it.
Error PathError(const std::string& op, const std::string& path, int err);

}  // namespace lumora::util
