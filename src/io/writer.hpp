// Byte sinks of the console manager: OS files (standard output/error), files opened through
// util::Fs, a tee that copies each write to two writers, and an in-memory writer for tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace lumora::util {
class File;
}

namespace lumora::io {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of bytes, or fails; gives the count written.
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
  // The descriptor when this writer is an operating-system file, else -1.
  virtual int Fd() const { return -1; }
};

// An operating-system file descriptor that this writer does not own (standard output, error).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::string_view bytes) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// A file opened through util::Fs (the log file); kept open until this writer goes.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(std::unique_ptr<util::File> file);
  ~FileWriter() override;
  Result<std::size_t> Write(std::string_view bytes) override;

 private:
  std::unique_ptr<util::File> file_;
};

// Copies each write to first (the log file), then to second. A failure of either is reported;
// second is written even when first failed, so the terminal still shows what the file missed.
class TeeWriter final : public Writer {
 public:
  TeeWriter(std::shared_ptr<Writer> first, std::shared_ptr<Writer> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Result<std::size_t> Write(std::string_view bytes) override;

 private:
  std::shared_ptr<Writer> first_;
  std::shared_ptr<Writer> second_;
};

// Collects every write in memory; safe to read while other threads write.
class MemoryWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view bytes) override;
  std::string String() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string data_;
};

}  // namespace lumora::io
