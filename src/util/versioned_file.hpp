// Versioned HCL files: a "version = N" header and a body; reading migrates old versions upward one
// step at a time, writing always writes the latest, and every write replaces the file atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/hcl/reader.hpp"
#include "util/hcl/writer.hpp"
#include "util/user.hpp"

namespace lumora::util {

// One version of a file format: knows its number, how to fill itself from the version before it,
// and how to read and write its body.
class IVersion {
 public:
  virtual ~IVersion() = default;
  // Fills this freshly made value from a value of the immediately preceding version.
  virtual Result<void> MigrateFrom(const IVersion& previous) = 0;
  virtual int Version() const = 0;  // counts from 1
  // Fills this value from the parsed document (the "version" entry is not one of its fields).
  virtual Result<void> DecodeHCL(const hcl::Value& doc) = 0;
  virtual Result<hcl::Body> EncodeHCL() const = 0;
  // The value's fields by name, for messages.
  virtual std::string Describe() const = 0;
};

using VersionFactory = std::function<std::unique_ptr<IVersion>()>;

// File permission bits of every versioned file we write.
inline constexpr std::uint32_t VersionedFilePerm = 0640;

class VersionedFile {
 public:
  Result<std::unique_ptr<IVersion>> LoadFromDisk(Fs& fs, const std::string& path) const;
  Result<std::unique_ptr<IVersion>> Unmarshal(std::string_view bytes) const;
  Result<std::string> Marshal(const IVersion& value) const;
  Result<void> SaveToDisk(Fs& fs, const std::string& path, const UserInfo* owner, const IVersion& value) const;

  std::size_t Latest() const { return versions_.size(); }

 private:
  friend VersionedFile DefineVersionedFile(std::vector<VersionFactory> factories);
  // value migrated to the latest version; given back unchanged when it is the latest already.
  Result<std::unique_ptr<IVersion>> migrate(std::unique_ptr<IVersion> value) const;

  std::vector<VersionFactory> versions_;
};

// factories[k-1] must make version k; any other number stops the program at once.
VersionedFile DefineVersionedFile(std::vector<VersionFactory> factories);

// Replaces path with data through a temporary file in the same directory, given exactly perm. The
// temporary file is synced before the rename and the directory after it, so a crash leaves the old
// or the new content; on any failure the old file stays and no temporary file is left.
Result<void> atomicWrite(Fs& fs, const std::string& path, std::string_view data, std::uint32_t perm);

}  // namespace lumora::util
