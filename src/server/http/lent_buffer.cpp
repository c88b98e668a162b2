#include "server/http/lent_buffer.hpp"

#include <vector>

namespace lumora::server::http {
namespace {

// Free buffers a thread keeps for reuse; more are given back to the allocator.
constexpr std::size_t poolBuffersKept = 64;

thread_local std::vector<std::unique_ptr<unsigned char[]>> freeBuffers;

}  // namespace

LentBuffer& LentBuffer::operator=(LentBuffer&& o) noexcept {
  Release();
  buf_ = std::move(o.buf_);
  return *this;
}

LentBuffer LentBuffer::Borrow() {
  LentBuffer lease;
  if (freeBuffers.empty()) {
    lease.buf_.reset(new unsigned char[Bytes]);
  } else {
    lease.buf_ = std::move(freeBuffers.back());
    freeBuffers.pop_back();
  }
  return lease;
}

void LentBuffer::Release() {
  if (!buf_) return;
  if (freeBuffers.size() < poolBuffersKept) freeBuffers.push_back(std::move(buf_));
  buf_.reset();
}

}  // namespace lumora::server::http
