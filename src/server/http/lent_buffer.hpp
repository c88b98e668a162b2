// Read buffers lent from a per-thread pool while bytes are in flight. An idle relayed connection
// holds none: memory follows the data moving, not the number of connections.
#pragma once

#include <cstddef>
#include <memory>

namespace lumora::server::http {

class LentBuffer {
 public:
  static constexpr std::size_t Bytes = 65536;

  LentBuffer() = default;
  LentBuffer(LentBuffer&& o) noexcept : buf_(std::move(o.buf_)) {}
  LentBuffer& operator=(LentBuffer&& o) noexcept;
  ~LentBuffer() { Release(); }

  // A buffer from this thread's pool, or a new one when the pool is empty.
  static LentBuffer Borrow();
  // Back to the pool of the thread that calls this; no lock, as each pool is one thread's.
  void Release();

  unsigned char* Data() const { return buf_.get(); }
  explicit operator bool() const { return buf_ != nullptr; }

 private:
  std::unique_ptr<unsigned char[]> buf_;
};

}  // namespace lumora::server::http
