/*
 * Keeps one process-wide anonymous memory file. AddFileBackedBytes appends each new buffer to it
 * once and records the buffer's start address, length and file offset in a map ordered by address.
 * FindFileBackedBytes turns any address range inside an added buffer back into a file offset. A
 * shared mutex lets lookups run in parallel, while additions hold it exclusively.
 */
#include "server/http/file_backed_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <shared_mutex>

namespace lumora::server::http {
namespace {

struct Added {
  std::size_t size;
  off_t offset;
};

struct Mirror {
  std::shared_mutex mu;
  int fd = -1;
  // The file offset where the next added buffer will land.
  off_t end = 0;
  std::map<const char*, Added> byStart;
};

Mirror& mirror() {
  static Mirror m;
  return m;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void AddFileBackedBytes(std::string_view bytes) {
  if (bytes.empty()) return;
  auto& m = mirror();
  std::unique_lock lock(m.mu);
  if (m.fd < 0) m.fd = ::memfd_create("lumora-packed", MFD_CLOEXEC);
  // A buffer whose start address was already added is not copied again.
  if (m.fd < 0 || m.byStart.contains(bytes.data())) return;
  if (!writeAll(m.fd, bytes)) {
    // The file's end is unknown now: stop adding, keep what was added before.
    ::ftruncate(m.fd, m.end);
    ::lseek(m.fd, m.end, SEEK_SET);
    return;
  }
  m.byStart[bytes.data()] = Added{bytes.size(), m.end};
  m.end += static_cast<off_t>(bytes.size());
}

std::optional<FileRegion> FindFileBackedBytes(std::string_view bytes) {
  auto& m = mirror();
  std::shared_lock lock(m.mu);
  // upper_bound followed by one step back gives the last buffer starting at or before the address.
  // Example: a buffer at A of size 100 stored at offset 0. A lookup of A+40 with size 60 gives
  // into 40, 100 ≤ 100, so offset 40. Size 61 is refused.
  auto it = m.byStart.upper_bound(bytes.data());
  if (it == m.byStart.begin()) return std::nullopt;
  --it;
  const std::size_t into = static_cast<std::size_t>(bytes.data() - it->first);
  if (into + bytes.size() > it->second.size) return std::nullopt;
  return FileRegion{m.fd, it->second.offset + static_cast<off_t>(into)};
}

}  // namespace lumora::server::http
