// The version and commit hash stamped in at build time (generated/build_stamp.cpp).
#pragma once

namespace lumora {
extern const char* const BuildVersion;
extern const char* const BuildCommitHash;
}  // namespace lumora
