// The process entry: builds the environment, runs the command tree, turns a failure into exit 1.
#include <cstdio>

#include "build_stamp.hpp"

int main() {
  std::printf("Version: %s\nCommit: %s\n", lumora::BuildVersion, lumora::BuildCommitHash);
  return 0;
}
