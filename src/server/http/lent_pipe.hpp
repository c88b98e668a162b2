// Kernel pipes lent from a per-thread pool while relayed bytes pass through them: splice(2) moves
// bytes from one socket into a pipe and on to another socket without copying them through our
// memory. An idle connection holds no pipe.
#pragma once

#include <cstddef>

namespace lumora::server::http {

class LentPipe {
 public:
  LentPipe() = default;
  LentPipe(LentPipe&& o) noexcept;
  LentPipe& operator=(LentPipe&& o) noexcept;
  ~LentPipe() { Release(); }

  // A pipe from this thread's pool, or a new one (both ends non-blocking); empty if none can be
  // made (out of descriptors), in which case the caller copies instead.
  static LentPipe Borrow();
  // Back to the pool when no bytes are left in it; otherwise closed, as its bytes are of no use
  // to anyone else.
  void Release();

  int ReadEnd() const { return fds_[0]; }
  int WriteEnd() const { return fds_[1]; }
  std::size_t& Held() { return held_; }  // bytes put in and not yet taken out
  explicit operator bool() const { return fds_[0] >= 0; }

 private:
  int fds_[2] = {-1, -1};
  std::size_t held_ = 0;
};

}  // namespace lumora::server::http
