/*
 * Implements the writers; FdWriter loops until every byte is out, since write may accept fewer,
 * and repeats calls interrupted by a signal.
 */
#include "io/writer.hpp"

#include <unistd.h>

#include <cerrno>

#include "util/fs.hpp"

namespace lumora::io {

Result<std::size_t> FdWriter::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromCode({errno, boost::system::system_category()});
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

FileWriter::FileWriter(std::unique_ptr<util::File> file) : file_(std::move(file)) {}
FileWriter::~FileWriter() = default;

Result<std::size_t> FileWriter::Write(std::string_view bytes) { return file_->Write(bytes); }

Result<std::size_t> TeeWriter::Write(std::string_view bytes) {
  auto first = first_->Write(bytes);
  // Both writes happen before any result is checked; when the first succeeds the second's count or
  // error is returned.
  auto second = second_->Write(bytes);
  if (!first) return first.error();
  return second;
}

Result<std::size_t> MemoryWriter::Write(std::string_view bytes) {
  // Appends under the mutex that String and Clear also take.
  std::lock_guard<std::mutex> hold(mu_);
  data_.append(bytes);
  return bytes.size();
}

std::string MemoryWriter::String() const {
  std::lock_guard<std::mutex> hold(mu_);
  return data_;
}

void MemoryWriter::Clear() {
  std::lock_guard<std::mutex> hold(mu_);
  data_.clear();
}

}  // namespace lumora::io
