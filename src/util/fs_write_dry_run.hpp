// A probe that a file can be written, without changing it.
#pragma once

#include <string>

#include "util/error.hpp"
#include "util/fs.hpp"

namespace lumora::util {

// Opens path for writing without creating or truncating it, then closes it.
Result<void> WriteDryRun(Fs& fs, const std::string& path);

}  // namespace lumora::util
