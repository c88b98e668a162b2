// The identity a rewritten file is owned by, and changing a file's owner to it.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.hpp"
#include "util/fs.hpp"

namespace lumora::util {

struct UserInfo {
  std::int64_t UID = 0;
  std::int64_t GID = 0;
};

// The process's real user and group ids.
UserInfo GetCurrentUserInfo();

// Gives path to owner (following a symbolic link) on the real filesystem when owner is another user
// than the process's; otherwise changes nothing. owner must not be null.
Result<void> Chown(Fs& fs, const std::string& path, const UserInfo* owner);

}  // namespace lumora::util
