/*
 * Implements the byte sources: the descriptor reader retries reads interrupted by a signal, the
 * string reader hands out its text once, and the buffered reader serves raw reads and whole lines
 * from buf_. Unread bytes always lie between begin_ and end_, and fill adds more from the source.
 */
#include "io/reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumora::io {

const Error ErrEOF = Error::New("EOF");

Result<std::size_t> FdReader::Read(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::FromCode({errno, boost::system::system_category()});
  }
}

Result<std::size_t> StringReader::Read(char* data, std::size_t size) {
  const std::size_t n = std::min(size, text_.size() - pos_);
  std::memcpy(data, text_.data() + pos_, n);
  pos_ += n;
  return n;
}

BufferedReader::BufferedReader(std::shared_ptr<Reader> source, std::size_t sizeBytes)
    : source_(std::move(source)), buf_(std::max<std::size_t>(sizeBytes, 16), '\0') {}

Result<void> BufferedReader::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buf_.size()) {  // make room: move what is unread to the front
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto n = source_->Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return n.error();
  // A zero-byte read becomes ErrEOF so ReadLine can stop; Read turns it back into 0 as the Reader
  // contract expects.
  if (*n == 0) return ErrEOF;
  end_ += *n;
  return {};
}

Result<std::size_t> BufferedReader::Read(char* data, std::size_t size) {
  if (size == 0) return 0;
  if (begin_ == end_) {
    // With nothing buffered, a request at least as large as the buffer goes straight to the source
    // and skips a copy.
    if (size >= buf_.size()) return source_->Read(data, size);
    auto filled = fill();
    if (!filled) {
      if (filled.error().Is(ErrEOF)) return 0;
      return filled.error();
    }
  }
  const std::size_t n = std::min(size, end_ - begin_);
  std::memcpy(data, buf_.data() + begin_, n);
  begin_ += n;
  return n;
}

BufferedReader::Line BufferedReader::ReadLine() {
  Line line;
  for (;;) {
    const char* start = buf_.data() + begin_;
    if (const void* lf = std::memchr(start, '\n', end_ - begin_)) {
      const std::size_t n = static_cast<const char*>(lf) - start + 1;
      line.text.append(start, n);
      begin_ += n;
      return line;
    }
    line.text.append(start, end_ - begin_);
    // The unread bytes are already in line.text, so the buffer is emptied for the next fill; a
    // line longer than the buffer builds up over several passes.
    begin_ = end_ = 0;
    if (auto filled = fill(); !filled) {
      line.status = filled.error();
      return line;
    }
  }
}

}  // namespace lumora::io
