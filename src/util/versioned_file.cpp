// Versioned files: header, migration, and the atomic replacement every write goes through.
#include "util/versioned_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace lumora::util {

VersionedFile DefineVersionedFile(std::vector<VersionFactory> factories) {
  VersionedFile file;
  for (std::size_t i = 0; i < factories.size(); ++i) {
    const int want = static_cast<int>(i + 1);
    auto sample = factories[i]();
    if (!sample || sample->Version() != want) {
      // A programming error in the format's definition: nothing can be read or written safely.
      std::fprintf(stderr, "%s\n",
                   fmt::format("Expected {} to have version {}", sample ? sample->Describe() : "<nil>", want).c_str());
      std::exit(1);
    }
    file.versions_.push_back(std::move(factories[i]));
  }
  return file;
}

Result<std::unique_ptr<IVersion>> VersionedFile::migrate(std::unique_ptr<IVersion> value) const {
  const int latest = static_cast<int>(versions_.size());
  for (int k = value->Version() + 1; k <= latest; ++k) {
    auto next = versions_[static_cast<std::size_t>(k - 1)]();
    if (auto done = next->MigrateFrom(*value); !done) return done.error();
    value = std::move(next);
  }
  return value;
}

Result<std::unique_ptr<IVersion>> VersionedFile::Unmarshal(std::string_view bytes) const {
  auto doc = hcl::Parse(bytes);
  if (!doc) return doc.error().Wrap("invalid HCL");
  std::int64_t n = 0;
  if (const hcl::Value* v = doc->Find("version")) {
    auto parsed = hcl::AsInt(*v);
    if (!parsed) return parsed.error().Wrap("invalid HCL");
    n = *parsed;
  }
  const auto latest = static_cast<std::int64_t>(versions_.size());
  if (n <= 0) n = 1;
  // A file from a newer program is read as the newest format we know.
  if (n > latest) n = latest;
  auto value = versions_[static_cast<std::size_t>(n - 1)]();
  if (auto done = value->DecodeHCL(*doc); !done) return done.error();
  return migrate(std::move(value));
}

Result<std::unique_ptr<IVersion>> VersionedFile::LoadFromDisk(Fs& fs, const std::string& path) const {
  auto bytes = fs.ReadFile(path);
  if (!bytes) return bytes.error().Wrap(fmt::format("could not read file {}", path));
  return Unmarshal(*bytes);
}

Result<std::string> VersionedFile::Marshal(const IVersion& value) const {
  // Only an older value needs migrating; the latest is rendered as it is, without a copy.
  std::unique_ptr<IVersion> migrated;
  const IVersion* latest = &value;
  if (value.Version() < static_cast<int>(versions_.size())) {
    auto first = versions_[static_cast<std::size_t>(value.Version())]();
    if (auto done = first->MigrateFrom(value); !done) return done.error();
    auto rest = migrate(std::move(first));
    if (!rest) return rest.error();
    migrated = std::move(*rest);
    latest = migrated.get();
  }
  auto body = latest->EncodeHCL();
  if (!body) return body.error().Wrap("Failed to marshal object to bytes");
  return fmt::format("version = {}\n\n{}\n", latest->Version(), hcl::Render(*body));
}

Result<void> VersionedFile::SaveToDisk(Fs& fs, const std::string& path, const UserInfo* owner,
                                       const IVersion& value) const {
  auto bytes = Marshal(value);
  if (!bytes) return bytes.error();
  if (auto written = atomicWrite(fs, path, *bytes, VersionedFilePerm); !written) return written.error();
  return Chown(fs, path, owner);
}

namespace {

std::string nineDigits() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("{:09}", gen() % 1000000000ULL);
}

constexpr int tempNameAttempts = 100;

}  // namespace

Result<void> atomicWrite(Fs& fs, const std::string& path, std::string_view data, std::uint32_t perm) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? base : path.substr(0, slash + 1) + base;

  std::unique_ptr<File> tmp;
  std::string tmpPath;
  for (int attempt = 0;; ++attempt) {
    tmpPath = prefix + nineDigits();
    auto created = fs.Open(tmpPath, OpenMode::CreateExclusive, 0600);
    if (created) {
      tmp = std::move(*created);
      break;
    }
    if (created.error().Code() != boost::system::errc::file_exists || attempt + 1 == tempNameAttempts)
      return created.error();
  }

  bool closed = false;
  bool renamed = false;
  struct Cleanup {
    Fs& fs;
    File& file;
    const std::string& name;
    bool& closed;
    bool& renamed;
    ~Cleanup() {
      if (!closed) (void)file.Close();
      if (!renamed) (void)fs.Remove(name);
    }
  } cleanup{fs, *tmp, tmpPath, closed, renamed};

  if (auto done = fs.Chmod(tmpPath, perm); !done) return done.error();
  auto n = tmp->Write(data);
  if (!n) return n.error();
  if (*n < data.size()) return Error::New(fmt::format("expected to write {} bytes, wrote {}", data.size(), *n));
  // Durable before it becomes visible: otherwise a crash after the rename can leave an empty file.
  if (auto done = tmp->Sync(); !done) return done.error();
  closed = true;
  if (auto done = tmp->Close(); !done) return done.error();
  if (auto done = fs.Rename(tmpPath, path); !done) return done.error();
  renamed = true;
  // The rename survives a crash only once the directory is synced. The new content is in place
  // already, so reporting a failure here would tell the caller the write failed when it did not.
  (void)fs.SyncDir(dir);
  return {};
}

}  // namespace lumora::util
