// Process identity and file ownership.
#include "util/user.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumora::util {

UserInfo GetCurrentUserInfo() {
  return UserInfo{.UID = static_cast<std::int64_t>(::getuid()), .GID = static_cast<std::int64_t>(::getgid())};
}

Result<void> Chown(Fs& fs, const std::string& path, const UserInfo* owner) {
  if (owner == nullptr) return Error::New("Violated invariant: user must not be nil");
  // A non-OS filesystem, or an owner that is the process's own real user, changes nothing; in that
  // case owner's GID is not applied either.
  if (!fs.IsOs() || owner->UID == static_cast<std::int64_t>(::getuid())) return {};
  int rc;
  // Retries while a signal interrupts the call, so EINTR never reaches the caller.
  do {
    rc = ::chown(path.c_str(), static_cast<uid_t>(owner->UID), static_cast<gid_t>(owner->GID));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return PathError("chown", path, errno);
  return {};
}

}  // namespace lumora::util
