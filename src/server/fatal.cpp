// Prints the error with its stack and ends the process with status 1.
#include "server/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace lumora::server {

void Fatal(const Error& err) {
  std::fprintf(stderr, "%s\n", err.Detailed().c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace lumora::server
