// The process entry: builds the environment, runs the command tree, turns a failure into exit 1.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "build_stamp.hpp"
#include "cmd/env.hpp"
#include "cmd/root.hpp"
#include "cmd/version.hpp"
#include "config/env.hpp"
#include "config/paths.hpp"
#include "config/server.hpp"
#include "config/state_manager.hpp"
#include "io/manager.hpp"
#include "server/server.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/invariant.hpp"

namespace {

using lumora::Error;
using lumora::Result;

// Checked before main: a program without its stamp cannot say which build it is.
const bool buildStampChecked = [] {
  lumora::util::Invariant(*lumora::BuildVersion != '\0',
                          "The version is empty: rebuild the program with its version stamped in");
  lumora::util::Invariant(*lumora::BuildCommitHash != '\0',
                          "The commit hash is empty: rebuild the program with its commit hash stamped in");
  return true;
}();

// The directory of the running executable, every symbolic link resolved.
Result<std::string> rootPath() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::FromCode(ec);
  const auto resolved = std::filesystem::canonical(exe, ec);
  if (ec) return Error::FromCode(ec);
  return resolved.parent_path().string();
}

[[noreturn]] void handleError(const Error& err) {
  std::cout.flush();
  std::fputs((err.Detailed() + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

int run(int argc, char** argv) {
  auto root = rootPath();
  if (!root) handleError(root.error());

  auto manager = lumora::io::NewStdManager();
  auto paths = lumora::config::NewPaths(*root);
  auto conf = lumora::config::NewServerConfig();
  auto state = lumora::config::NewStateManager();
  lumora::util::OsFs fs;
  lumora::config::Env env{conf, paths, *manager, fs, *state, lumora::BuildVersion, lumora::BuildCommitHash};

  auto tree = lumora::cmd::NewRoot(env, lumora::config::InitEnvFromOptions, lumora::server::ServeForever);
  tree->AddCommand(lumora::cmd::NewVersion(env));
  tree->AddCommand(lumora::cmd::NewEnv(env));

  const std::vector<std::string> args(argv + 1, argv + argc);
  auto done = tree->Execute(args, std::cout, std::cerr);
  std::cout.flush();
  if (!done) handleError(done.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)buildStampChecked;
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Our code throws nothing; a library that does must still end in one message and exit 1.
    handleError(Error::New(fmt::format("unexpected failure: {}", e.what())));
  }
}
