/*
 * Implements the Fs interface over a sorted map from lexically normalized paths to nodes, each
 * either a file with content and mode or a directory marker. Every Fs operation first asks the
 * optional Fault callback, without holding the mutex, and only then works on the map under mu_.
 * MemFile keeps a reference to its MemFs and its cleaned path, and looks the node up again on each
 * write. The MemFs must therefore outlive its files, and a file renamed or removed after opening
 * fails further writes with ENOENT.
 */
#include "util/mem_fs.hpp"

#include <cerrno>
#include <filesystem>

namespace lumora::util {

// Writes land in the map as they happen, like an unbuffered file.
class MemFile final : public File {
 public:
  MemFile(MemFs& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  const std::string& Name() const override { return path_; }

  Result<std::size_t> Write(std::string_view data) override {
    if (closed_) return PathError("write", path_, EBADF);
    // The closed check comes before the fault check, so a closed file reports EBADF whatever Fault
    // says.
    if (auto err = fs_.fault("write", path_)) return *err;
    std::lock_guard lock(fs_.mu_);
    auto it = fs_.nodes_.find(path_);
    if (it == fs_.nodes_.end()) return PathError("write", path_, ENOENT);
    it->second.content.append(data);
    return data.size();
  }
  // There is nothing to flush because writes are already in the map; only an injected fault makes
  // this fail.
  Result<void> Sync() override {
    if (auto err = fs_.fault("sync", path_)) return *err;
    return {};
  }
  Result<void> Close() override {
    if (closed_) return PathError("close", path_, EBADF);
    // The file counts as closed before the fault is consulted, so a close failed by injection
    // still cannot be repeated.
    closed_ = true;
    if (auto err = fs_.fault("close", path_)) return *err;
    return {};
  }

 private:
  MemFs& fs_;
  std::string path_;
  bool closed_ = false;
};

// Normalizes lexically without touching the map, e.g. a//b/../c becomes a/c, so different
// spellings of one path reach the same node.
std::string MemFs::clean(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

std::optional<Error> MemFs::fault(std::string_view op, const std::string& path) {
  if (!Fault) return std::nullopt;
  if (auto err = Fault(op, path)) return PathError(std::string(op), path, *err);
  return std::nullopt;
}

void MemFs::Put(const std::string& path, std::string content, std::uint32_t mode) {
  std::lock_guard lock(mu_);
  // Replaces any node already at that path with a file.
  nodes_[clean(path)] = Node{std::move(content), mode, false};
}

std::optional<std::string> MemFs::Get(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(clean(path));
  if (it == nodes_.end() || it->second.isDir) return std::nullopt;
  return it->second.content;
}

std::optional<std::uint32_t> MemFs::ModeOf(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(clean(path));
  if (it == nodes_.end()) return std::nullopt;
  return it->second.mode;
}

std::vector<std::string> MemFs::List() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [path, node] : nodes_)
    if (!node.isDir) out.push_back(path);
  return out;
}

Result<FileStat> MemFs::Stat(const std::string& path) {
  if (auto err = fault("stat", path)) return *err;
  std::lock_guard lock(mu_);
  auto it = nodes_.find(clean(path));
  if (it == nodes_.end()) return PathError("stat", path, ENOENT);
  return FileStat{.IsDir = it->second.isDir, .Mode = it->second.mode,
                  .Size = static_cast<std::int64_t>(it->second.content.size())};
}

Result<std::string> MemFs::ReadFile(const std::string& path) {
  if (auto err = fault("read", path)) return *err;
  std::lock_guard lock(mu_);
  auto it = nodes_.find(clean(path));
  if (it == nodes_.end()) return PathError("open", path, ENOENT);
  if (it->second.isDir) return PathError("read", path, EISDIR);
  return it->second.content;
}

Result<std::unique_ptr<File>> MemFs::Open(const std::string& path, OpenMode mode, std::uint32_t perm) {
  if (auto err = fault("open", path)) return *err;
  const std::string p = clean(path);
  std::lock_guard lock(mu_);
  auto it = nodes_.find(p);
  switch (mode) {
    // This mode keeps the existing content, so later writes append to it.
    case OpenMode::WriteOnlyExisting:
      if (it == nodes_.end()) return PathError("open", path, ENOENT);
      break;
    case OpenMode::AppendCreate:
      if (it == nodes_.end()) nodes_[p] = Node{"", perm, false};
      break;
    case OpenMode::CreateExclusive:
      if (it != nodes_.end()) return PathError("open", path, EEXIST);
      nodes_[p] = Node{"", perm, false};
      break;
  }
  // By here the switch has made sure p exists, so this lookup inserts nothing; opening a directory
  // node fails with EISDIR in every mode.
  if (nodes_[p].isDir) return PathError("open", path, EISDIR);
  return std::unique_ptr<File>(std::make_unique<MemFile>(*this, p));
}

Result<std::unique_ptr<File>> MemFs::CreateTemp(const std::string& dir, const std::string& pattern) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    const auto star = pattern.rfind('*');
    // The counter rises on every call, even when the open below fails. With counter 3, pattern
    // state-*.tmp gives state-3.tmp, and a pattern without a star gets the number appended.
    const std::string suffix = std::to_string(++tempCounter_);
    name = star == std::string::npos ? pattern + suffix
                                     : pattern.substr(0, star) + suffix + pattern.substr(star + 1);
  }
  // An empty dir means the current directory; clean then turns ./state-3.tmp into state-3.tmp.
  return Open((dir.empty() ? std::string(".") : dir) + "/" + name, OpenMode::CreateExclusive, 0600);
}

Result<void> MemFs::Rename(const std::string& from, const std::string& to) {
  if (auto err = fault("rename", from)) return *err;
  std::lock_guard lock(mu_);
  auto it = nodes_.find(clean(from));
  if (it == nodes_.end()) return PathError("rename " + from, to, ENOENT);
  Node node = std::move(it->second);
  nodes_.erase(it);
  // Any node already at the destination is replaced.
  nodes_[clean(to)] = std::move(node);
  return {};
}

Result<void> MemFs::Remove(const std::string& path) {
  if (auto err = fault("remove", path)) return *err;
  std::lock_guard lock(mu_);
  if (nodes_.erase(clean(path)) == 0) return PathError("remove", path, ENOENT);
  return {};
}

Result<void> MemFs::Chmod(const std::string& path, std::uint32_t perm) {
  if (auto err = fault("chmod", path)) return *err;
  std::lock_guard lock(mu_);
  auto it = nodes_.find(clean(path));
  if (it == nodes_.end()) return PathError("chmod", path, ENOENT);
  it->second.mode = perm;
  return {};
}

Result<void> MemFs::SyncDir(const std::string& dir) {
  if (auto err = fault("syncdir", dir)) return *err;
  return {};
}

Result<void> MemFs::MkdirAll(const std::string& path, std::uint32_t perm) {
  if (auto err = fault("mkdir", path)) return *err;
  std::lock_guard lock(mu_);
  // Only this one cleaned path becomes a directory node; no parent entries are made, and a node
  // already there is replaced.
  nodes_[clean(path)] = Node{"", perm, true};
  return {};
}

}  // namespace lumora::util
