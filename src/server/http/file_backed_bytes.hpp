// Bytes that live as long as the process (the packed web interface), copied once into an anonymous
// memory file, so that answers on plain TCP can hand them to the kernel with sendfile(2) instead of
// copying them through a write.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace lumora::server::http {

// Smaller answers are cheaper to copy than to send in two calls.
inline constexpr std::size_t SendfileMinBytes = 16384;

struct FileRegion {
  int fd = -1;
  off_t offset = 0;
};

// Copies bytes into the memory file; they must stay unchanged as long as the process lives. A
// failure (no memory file on this system) leaves them to be written as before.
void AddFileBackedBytes(std::string_view bytes);

// Where bytes lie in the memory file, when they are (a part of) ones added: found by address.
std::optional<FileRegion> FindFileBackedBytes(std::string_view bytes);

}  // namespace lumora::server::http
