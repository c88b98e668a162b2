// The command line of the built program, seen from outside: output, exit status, error text.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "support/free_port.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace lumora::testing {
namespace {

// No configuration through the environment, and a home of the test's own.
RunOptions isolated(const TempDir& dir) {
  // HOME and the working directory point into dir and the config variable is unset, so no user
  // config file or environment setting reaches the program.
  return {.Env = {{"HOME", dir.Path()}}, .UnsetEnv = {"TAVRIK_LUMORA_CONFIG"}, .WorkDir = dir.Path()};
}

TEST(Cli, VersionPrintsTheBuildStamp) {
  TempDir dir;
  const RunResult r = RunBinary({"version"}, isolated(dir));
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  // Version and commit are printed on stdout only, never on stderr.
  EXPECT_TRUE(std::regex_match(r.Stdout, std::regex("Version: [^\n]+\nCommit: [^\n]+\n"))) << r.Stdout;
  EXPECT_EQ(r.Stderr.find("Version"), std::string::npos) << r.Stderr;
}

TEST(Cli, EnvWithoutAConfigFileShowsAnEmptyCell) {
  TempDir dir;
  const RunResult r = RunBinary({"env"}, isolated(dir));
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  // With no config file found, the value cell of the table row is empty.
  EXPECT_EQ(r.Stdout, "+--------------------+--+\n| tavrikLumoraConfig |  |\n+--------------------+--+\n");
}

TEST(Cli, FlagsWorkAfterTheSubCommand) {
  TempDir dir;
  const std::string config = dir.WriteFile("lumora.hcl", "");
  // Flags are accepted before or after the sub-command, as a separate value or with =, and -vv
  // repeats the verbosity flag.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"env", "-c", config},
                                               std::vector<std::string>{"-c", config, "env"},
                                               std::vector<std::string>{"env", "--config=" + config, "-vv"}}) {
    SCOPED_TRACE(args.front() + " " + args[1]);
    const RunResult r = RunBinary(args, isolated(dir));
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_NE(r.Stdout.find("| tavrikLumoraConfig | " + config + " |"), std::string::npos) << r.Stdout;
  }
}

TEST(Cli, FailuresPrintOnceOnStandardErrorWithExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string wantStderr;
  };
  // A near miss such as versio gets a suggestion, en gets none; an extra argument is an unknown
  // command of the sub-command, and serve is not a command at all.
  const Case cases[] = {
      {{"versio"}, "unknown command \"versio\" for \"orvanthedb-lumora\"\n\nDid you mean this?\n\tversion\n\n"},
      {{"en"}, "unknown command \"en\" for \"orvanthedb-lumora\"\n"},
      {{"version", "extra"}, "unknown command \"extra\" for \"orvanthedb-lumora version\"\n"},
      {{"env", "extra"}, "unknown command \"extra\" for \"orvanthedb-lumora env\"\n"},
      {{"serve", "--bogus"}, "unknown command \"serve\" for \"orvanthedb-lumora\"\n"},
      {{"version", "--bogus"}, "unknown flag: --bogus\n"},
      {{"version", "--port", "x"}, "invalid argument \"x\" for \"--port\" flag: parsing \"x\": invalid syntax\n"},
      {{"version", "--log="}, "invalid argument \"\" for \"--log\" flag: cannot use an empty value\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const RunResult r = RunBinary(c.args, isolated(dir));
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Stderr, c.wantStderr);
    EXPECT_EQ(r.Stdout, "");
  }
}

TEST(Cli, AFileFlagNamingNothingFailsWithTheSystemsReason) {
  TempDir dir;
  // A file flag is checked when it is parsed, even for version, so a missing file fails with the
  // system's reason.
  const RunResult r = RunBinary({"version", "--state", dir.Join("missing.hcl")}, isolated(dir));
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Stderr.rfind("invalid argument \"" + dir.Join("missing.hcl") + "\" for \"--state\" flag: ", 0), 0u)
      << r.Stderr;
  // Only the flag error is printed: no Error: prefix and no usage text.
  EXPECT_EQ(r.Stderr.find("Error:"), std::string::npos);
  EXPECT_EQ(r.Stderr.find("Usage:"), std::string::npos);
}

TEST(Cli, HelpFlagPrintsHelpWithoutInitialising) {
  TempDir dir;
  // A configuration file that cannot be read: initialising would fail on it.
  const std::string broken = dir.WriteFile("broken.hcl", "host = \n", 0000);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help", "-c", broken},
                                               std::vector<std::string>{"-h"}}) {
    const RunResult r = RunBinary(args, isolated(dir));
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(r.Stdout.rfind("The Tavrik Lumora Server is a process that proxies SQL queries\n"
                             "from the web interface to Tavrik clusters. This process also\n"
                             "serves Tavrik Lumora's web interface on the configured port.\n\nUsage:\n",
                             0),
              0u)
        << r.Stdout;
    for (const char* listed : {"  version     Display the Lumora version\n", "  help        Help about any command\n",
                               "  -c, --config FILE_PATH    Specify the path of the orvanthedb-lumora config file.\n",
                               "      --log ABSOLUTE_PATH   Specify the path of the orvanthedb-lumora log file.\n",
                               "  -v, --verbosity count     Increase logging verbosity\n",
                               "  -h, --help                help for orvanthedb-lumora\n"})
      EXPECT_NE(r.Stdout.find(listed), std::string::npos) << listed << "\n" << r.Stdout;
    // env appears nowhere in the help text.
    EXPECT_EQ(r.Stdout.find("env"), std::string::npos) << r.Stdout;
    EXPECT_EQ(r.Stderr, "");
  }
  const RunResult sub = RunBinary({"version", "--help"}, isolated(dir));
  EXPECT_EQ(sub.ExitCode, 0);
  EXPECT_EQ(sub.Stdout.rfind("Display the Lumora version\n\nUsage:\n  orvanthedb-lumora version [flags]\n", 0), 0u)
      << sub.Stdout;

  // Only with a working initialisation does the same file make the other commands fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const RunResult helpCmd = RunBinary({"help", "-c", broken}, isolated(dir));
  // Unlike --help, the help command reads the config file first and fails on it.
  EXPECT_EQ(helpCmd.ExitCode, 1) << "the help command initialises first";
  EXPECT_EQ(helpCmd.Stdout, "");
}

TEST(Cli, ServerCommandSaysThereIsNoLogFileThenServesUntilInterrupted) {
  TempDir dir;
  const std::string port = std::to_string(FreeLoopbackPort());
  // No --log is given, so the server reports that it will not write logs to disk.
  Child server(LumoraBinary(), {"--host", "127.0.0.1", "--port", port}, isolated(dir));
  ASSERT_TRUE(server.Started()) << server.StartError();
  ASSERT_TRUE(server.WaitForOutput("No log file found. Logs will not be written to disk.\n", 10s))
      << server.Stdout() << server.Stderr();
  // The interrupt handler is in place once the server listens.
  ASSERT_TRUE(server.WaitForOutput("Listening on 127.0.0.1:" + port, 10s)) << server.Stderr();
  server.Signal(SIGINT);
  // An interrupt after startup must end the process with exit code 0.
  const RunResult r = server.Wait(10s);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
}

}  // namespace
}  // namespace lumora::testing
