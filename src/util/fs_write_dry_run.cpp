// The write probe.
#include "util/fs_write_dry_run.hpp"

namespace lumora::util {

Result<void> WriteDryRun(Fs& fs, const std::string& path) {
  // Mode 0 has no effect here: without O_CREAT, open ignores the permission argument.
  auto file = fs.Open(path, OpenMode::WriteOnlyExisting, 0);
  if (!file) return file.error();
  return (*file)->Close();
}

}  // namespace lumora::util
