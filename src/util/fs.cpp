/*
 * Implements File and Fs directly on POSIX calls, turning each failure into a PathError that names
 * the operation and path and carries errno as a system error code. OsFs keeps no state; Open and
 * CreateTemp hand out OsFile objects that each own one descriptor until Close or their
 * destruction. Writes loop over partial transfers, and reads and writes retry on EINTR. CreateTemp
 * retries random names under O_EXCL, and SyncDir fsyncs a directory so that a rename in it is made
 * durable.
 */
#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace lumora::util {
namespace {

class OsFile final : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Close leaves fd_ at -1, so an explicitly closed file is not closed twice; errors from this
  // close are dropped.
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Name() const override { return name_; }

  Result<std::size_t> Write(std::string_view data) override {
    std::size_t done = 0;
    // write may take fewer bytes than asked; the loop resumes at done until all are written, so
    // success returns data.size(), and EINTR repeats the call without advancing.
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PathError("write", name_, errno);
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  Result<void> Sync() override {
    if (::fsync(fd_) != 0) return PathError("sync", name_, errno);
    return {};
  }

  Result<void> Close() override {
    // A second Close reports EBADF instead of closing a descriptor number that may since belong to
    // another file.
    if (fd_ < 0) return PathError("close", name_, EBADF);
    int rc = ::close(fd_);
    // Cleared before the result is checked, so a failed close is not retried here or by the
    // destructor.
    fd_ = -1;
    if (rc != 0) return PathError("close", name_, errno);
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

std::string randomSuffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  // At most ten decimal digits and not zero-padded: 42 gives "42".
  return std::to_string(gen() % 10000000000ULL);
}

}  // namespace

Error PathError(const std::string& op, const std::string& path, int err) {
  return Error::FromCode(boost::system::error_code(err, boost::system::system_category()),
                         op + " " + path + ": " + std::strerror(err));
}

Result<FileStat> OsFs::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the type
  // bits: 0100644 gives 0644.
  return FileStat{.IsDir = S_ISDIR(st.st_mode), .Mode = st.st_mode & 07777, .Size = st.st_size};
}

Result<std::string> OsFs::ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::unique_ptr<File>> OsFs::Open(const std::string& path, OpenMode mode, std::uint32_t perm) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::WriteOnlyExisting: flags |= O_WRONLY; break;
    case OpenMode::AppendCreate: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
    case OpenMode::CreateExclusive: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
  }
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
  if (fd < 0) return PathError("open", path, errno);
  return std::unique_ptr<File>(std::make_unique<OsFile>(fd, path));
}

Result<std::unique_ptr<File>> OsFs::CreateTemp(const std::string& dir, const std::string& pattern) {
  // Only the last "*" is replaced; without one the suffix is appended, so "cfg-*.tmp" gives
  // "cfg-<digits>.tmp".
  const auto star = pattern.rfind('*');
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = star == std::string::npos
                           ? pattern + randomSuffix()
                           : pattern.substr(0, star) + randomSuffix() + pattern.substr(star + 1);
    std::string path = (dir.empty() ? std::string(".") : dir) + "/" + name;
    // O_EXCL refuses an existing name instead of reusing that file; 0600 keeps the file to its
    // owner.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<File>(std::make_unique<OsFile>(fd, path));
    // Only a name clash is retried; after 100 clashes the failure is reported as EEXIST.
    if (errno != EEXIST) return PathError("open", path, errno);
  }
  return PathError("createtemp", dir + "/" + pattern, EEXIST);
}

Result<void> OsFs::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename " + from, to, errno);
  return {};
}

Result<void> OsFs::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return {};
}

Result<void> OsFs::Chmod(const std::string& path, std::uint32_t perm) {
  if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) return PathError("chmod", path, errno);
  return {};
}

Result<void> OsFs::SyncDir(const std::string& dir) {
  const std::string d = dir.empty() ? "." : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", d, errno);
  int rc = ::fsync(fd);
  // Taken right after fsync, before close can change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return PathError("sync", d, err);
  return {};
}

Result<void> OsFs::MkdirAll(const std::string& path, std::uint32_t perm) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return PathError("mkdir", path, ec.value());
  (void)perm;
  return {};
}

}  // namespace lumora::util
