// The child-process fixture itself, on /bin/sh: what other end-to-end tests rely on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace lumora::testing {
namespace {

TEST(RunProgram, GivesExitCodeOutputsAndTakesInputEnvironmentAndDirectory) {
  TempDir dir;
  // The shell echoes stdin back through cat, writes the variable to stderr, prints its working
  // directory and exits with 3, so each RunResult field is checked against one input.
  const RunResult r = RunProgram("/bin/sh", {"-c", "cat; echo \"$GREETING\" >&2; pwd; exit 3"},
                                 {.Env = {{"GREETING", "hello"}}, .Stdin = "in\n", .WorkDir = dir.Path()});
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Stdout, "in\n" + dir.Path() + "\n");
  EXPECT_EQ(r.Stderr, "hello\n");
  EXPECT_FALSE(r.TimedOut);
}

TEST(RunProgram, KillsAChildThatOutlivesItsDeadline) {
  // exec makes sleep the child itself, so the SIGKILL sent at the 300 ms deadline is what ends it,
  // while output written before then is kept.
  const RunResult r = RunProgram("/bin/sh", {"-c", "echo started; exec sleep 30"}, {.Timeout = 300ms});
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Signal, SIGKILL);
  EXPECT_EQ(r.Stdout, "started\n");
}

TEST(RunProgram, ReportsAProgramThatCannotStart) {
  const RunResult r = RunProgram("/nonexistent/program", {});
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_NE(r.Stderr.find("cannot start /nonexistent/program"), std::string::npos) << r.Stderr;
}

TEST(Child, WaitsForOutputThenTakesASignal) {
  // The trap is set before "ready" is printed, so waiting for that output ensures SIGINT reaches a
  // shell that will answer with "bye" and exit 0.
  Child c("/bin/sh", {"-c", "trap 'echo bye; exit 0' INT; echo ready; while :; do sleep 0.05; done"});
  ASSERT_TRUE(c.WaitForOutput("ready", 5s)) << c.Stderr();
  c.Signal(SIGINT);
  const RunResult r = c.Wait(5s);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "ready\nbye\n");
}

TEST(TempDir, WritesReadsAndRemovesItsFiles) {
  std::string path;
  {
    TempDir dir;
    path = dir.Path();
    const std::string file = dir.WriteFile("a/b.txt", "content", 0600);
    EXPECT_EQ(file, path + "/a/b.txt");
    EXPECT_EQ(dir.ReadFile("a/b.txt"), "content");
  }
  // access fails once the scope closes, showing that the destructor removed the directory together
  // with its subdirectory "a".
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace lumora::testing
