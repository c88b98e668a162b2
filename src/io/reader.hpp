// Byte sources of the console manager: an OS descriptor (standard input), an in-memory text for
// tests, and the 4096-byte buffer that line reading goes through.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace lumora::io {

// End of input, as line reading reports it (text "EOF").
extern const Error ErrEOF;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to size bytes; 0 means end of input.
  virtual Result<std::size_t> Read(char* data, std::size_t size) = 0;
  // The descriptor when this reader is an operating-system file, else -1.
  virtual int Fd() const { return -1; }
};

// An operating-system descriptor that this reader does not own (standard input).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(char* data, std::size_t size) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Gives a fixed text, then end of input.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> Read(char* data, std::size_t size) override;

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

class BufferedReader final : public Reader {
 public:
  static constexpr std::size_t DefaultSizeBytes = 4096;
  explicit BufferedReader(std::shared_ptr<Reader> source, std::size_t sizeBytes = DefaultSizeBytes);

  Result<std::size_t> Read(char* data, std::size_t size) override;
  int Fd() const override { return source_->Fd(); }
  std::size_t Size() const { return buf_.size(); }

  // Reads up to and including the next line feed. At end of input or on a read failure the error
  // comes with whatever was read of the last line.
  struct Line {
    std::string text;
    Result<void> status;
  };
  Line ReadLine();

 private:
  Result<void> fill();

  std::shared_ptr<Reader> source_;
  std::string buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace lumora::io
