/*
 * Lends non-blocking pipes from a per-thread free list: Borrow takes a pooled pair or makes one
 * with pipe2, Release pools an emptied pipe or closes it, and moves hand both descriptors over,
 * leaving -1 behind.
 */
#include "server/http/lent_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <utility>
#include <vector>

namespace lumora::server::http {
namespace {

// Free pipes a thread keeps for reuse; more are closed.
constexpr std::size_t poolPipesKept = 16;

// Closes every pooled pair when the thread's pool is destroyed at thread exit, so kept pipes do
// not leak descriptors.
struct Pool {
  std::vector<std::array<int, 2>> free;
  ~Pool() {
    for (auto& p : free) {
      ::close(p[0]);
      ::close(p[1]);
    }
  }
};

thread_local Pool pool;

}  // namespace

LentPipe::LentPipe(LentPipe&& o) noexcept
    : fds_{std::exchange(o.fds_[0], -1), std::exchange(o.fds_[1], -1)}, held_(std::exchange(o.held_, 0)) {}

LentPipe& LentPipe::operator=(LentPipe&& o) noexcept {
  // The self-check keeps Release from pooling or closing the very descriptors about to be taken
  // from o.
  if (this != &o) {
    Release();
    fds_[0] = std::exchange(o.fds_[0], -1);
    fds_[1] = std::exchange(o.fds_[1], -1);
    held_ = std::exchange(o.held_, 0);
  }
  return *this;
}

LentPipe LentPipe::Borrow() {
  LentPipe p;
  // A pooled pipe needs no held_ reset, as Release pools only pipes whose held_ is zero.
  if (!pool.free.empty()) {
    p.fds_[0] = pool.free.back()[0];
    p.fds_[1] = pool.free.back()[1];
    pool.free.pop_back();
    return p;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    p.fds_[0] = fds[0];
    p.fds_[1] = fds[1];
  }
  return p;
}

void LentPipe::Release() {
  if (fds_[0] < 0) return;
  if (held_ == 0 && pool.free.size() < poolPipesKept) {
    pool.free.push_back({fds_[0], fds_[1]});
  } else {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  fds_[0] = fds_[1] = -1;
  held_ = 0;
}

}  // namespace lumora::server::http
