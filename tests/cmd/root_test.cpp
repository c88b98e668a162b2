/*
 * Drives the root command tree from start to finish over an in-memory filesystem and memory
 * writers. The environment initialiser and the server runner are replaced by lambdas that record
 * their calls. Program builds one tree per test, and run passes arguments to Execute and turns a
 * failure into its message. The recorded call order shows whether init ran before serve or before
 * a subcommand. The tests cover flag parsing into EnvOptions, the log-file notice, the return of
 * the server's error, and the output of the version and env subcommands, including when the output
 * writer fails.
 */
#include "cmd/root.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/env.hpp"
#include "cmd/version.hpp"
#include "io/manager.hpp"
#include "io/reader.hpp"
#include "io/writer.hpp"
#include "util/mem_fs.hpp"

namespace lumora::cmd {
namespace {

// Every Write returns the same error, so a test can see whether a command passes on an output
// failure or ignores it.
class FailingWriter final : public io::Writer {
 public:
  Result<std::size_t> Write(std::string_view) override { return Error::New("disk full"); }
};

// The whole program's tree over an in-memory filesystem, with the hook and the server recorded.
struct Program {
  std::shared_ptr<io::MemoryWriter> out = std::make_shared<io::MemoryWriter>();
  std::shared_ptr<io::MemoryWriter> log = std::make_shared<io::MemoryWriter>();
  io::Manager manager{std::make_shared<io::StringReader>(""), out, log};
  config::Paths paths = config::NewPaths("/opt/lumora");
  config::ServerConfig conf = config::NewServerConfig();
  std::unique_ptr<config::StateManager> state = config::NewStateManager();
  util::MemFs fs;
  // Env is built from references to the members declared above it, so those members must come
  // first in declaration order, and the Program must outlive the tree.
  config::Env env{conf, paths, manager, fs, *state, "4.1.1", "abc123"};
  std::vector<std::string> calls;
  config::EnvOptions seen;
  // Default-constructed as success, so serve succeeds unless a test assigns an error before
  // calling run.
  Result<void> serveResult;
  std::unique_ptr<Command> tree;

  Program() {
    tree = NewRoot(
        env,
        [this](config::Env& e, config::EnvOptions& opts) -> Result<void> {
          calls.push_back("init");
          // Copies the parsed options so tests can inspect the flags after Execute returns, then
          // sets the verbosity to the flag count plus one.
          seen = opts;
          e.Io.SetVerbosity(opts.Verbosity + 1);
          return {};
        },
        [this](io::LoggerWriter& l, const config::ServerConfig& c, config::IStateManager& s) -> Result<void> {
          // Records "serve" only when the runner receives, compared by address, the same Manager,
          // ServerConfig and state manager that the Program owns.
          calls.push_back(&l == &manager && &c == &conf && &s == state.get() ? "serve" : "serve with other objects");
          return serveResult;
        });
    tree->AddCommand(NewVersion(env));
    tree->AddCommand(NewEnv(env));
  }
  std::string run(std::vector<std::string> args) {
    std::ostringstream helpOut, helpErr;
    // Help text goes to local streams that are discarded; only success or the error message
    // reaches the test.
    auto done = tree->Execute(args, helpOut, helpErr);
    return done ? "" : done.error().Message();
  }
  std::string joinedCalls() const {
    std::string s;
    // Joins the calls with single spaces, so init followed by serve gives "init serve".
    for (const auto& c : calls) s += (s.empty() ? "" : " ") + c;
    return s;
  }
};

TEST(Root, InitialisesThenServesWithTheSharedObjects) {
  Program p;
  // -vv counts as two, and that count is what the hook records in Verbosity.
  ASSERT_EQ(p.run({"--host", "127.0.0.1", "--port", "9000", "-vv"}), "");
  EXPECT_EQ(p.joinedCalls(), "init serve");
  EXPECT_EQ(p.seen.Host, "127.0.0.1");
  EXPECT_EQ(p.seen.Port, 9000);
  EXPECT_EQ(p.seen.Verbosity, 2);
  EXPECT_NE(p.log->String().find("No log file found. Logs will not be written to disk.\n"), std::string::npos)
      << p.log->String();
}

TEST(Root, StaysQuietAboutTheLogFileWhenThereIsOneAndGivesBackTheServersError) {
  Program p;
  // A LogPath set before run means a log file is in place, which suppresses the "No log file
  // found" notice.
  p.paths.LogPath = "/var/log/lumora.log";
  p.serveResult = Error::New("listen tcp 0.0.0.0:8080: address already in use");
  EXPECT_EQ(p.run({}), "listen tcp 0.0.0.0:8080: address already in use");
  EXPECT_EQ(p.log->String().find("No log file found"), std::string::npos) << p.log->String();
}

TEST(Root, FilePathFlagsLookInTheEnvironmentsFilesystem) {
  Program p;
  p.fs.Put("/etc/custom.hcl", "");
  // The version subcommand still runs the init hook, so the persistent flags are recorded. The -c
  // and --state paths must exist in the filesystem, while --log need not.
  ASSERT_EQ(p.run({"version", "-c", "/etc/custom.hcl", "--state", "/etc/custom.hcl", "--log", "/tmp/x.log"}), "");
  EXPECT_EQ(p.seen.ConfigPath.String(), "/etc/custom.hcl");
  EXPECT_EQ(p.seen.StatePath.String(), "/etc/custom.hcl");
  EXPECT_EQ(p.seen.LogPath.String(), "/tmp/x.log");

  Program missing;
  const std::string err = missing.run({"--config", "/etc/missing.hcl"});
  // rfind at position 0 tests for a prefix. The missing path is rejected while the flags are
  // parsed, before the init hook runs.
  EXPECT_EQ(err.rfind("invalid argument \"/etc/missing.hcl\" for \"-c, --config\" flag: ", 0), 0u) << err;
  EXPECT_EQ(missing.joinedCalls(), "");
}

TEST(Version, PrintsTheStampAndFailsWhenTheOutputFails) {
  Program p;
  ASSERT_EQ(p.run({"version"}), "");
  EXPECT_EQ(p.out->String(), "Version: 4.1.1\nCommit: abc123\n");
  EXPECT_EQ(p.joinedCalls(), "init");

  Program broken;
  // Swaps in a failing output writer after construction; version must report the failed write.
  broken.manager.SetOutput(std::make_shared<FailingWriter>(), broken.log);
  EXPECT_NE(broken.run({"version"}), "");
}

TEST(Env, PrintsTheConfigFileAndIgnoresAFailedOutput) {
  Program p;
  // The table's border width follows the longest key and value plus one space either side: the
  // 18-character key gets 20 dashes and the 29-character path gets 31.
  p.paths.ConfigPath = "/etc/tavrik/tavrik-lumora.hcl";
  ASSERT_EQ(p.run({"env"}), "");
  EXPECT_EQ(p.out->String(),
            "+--------------------+-------------------------------+\n"
            "| tavrikLumoraConfig | /etc/tavrik/tavrik-lumora.hcl |\n"
            "+--------------------+-------------------------------+\n");

  Program broken;
  broken.manager.SetOutput(std::make_shared<FailingWriter>(), broken.log);
  // Unlike version, env returns success even though its table could not be written.
  EXPECT_EQ(broken.run({"env"}), "");
}

}  // namespace
}  // namespace lumora::cmd
