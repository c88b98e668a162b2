// Running a program as a child process from a test: its arguments, environment and standard input
// in; its exit status, standard output and standard error out; always within a deadline.
//
//   auto r = RunBinary({"version"});                 // the built orvanthedb-lumora
//   EXPECT_EQ(r.ExitCode, 0); EXPECT_EQ(r.Stdout, "Version: ...");
//
//   Child server(LumoraBinary(), {"--port", "0"}, {.Env = {{"HOME", dir.Path()}}});
//   ASSERT_TRUE(server.WaitForOutput("Listening on", 10s));
//   server.Signal(SIGINT);
//   auto r = server.Wait(10s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::testing {

using namespace std::chrono_literals;

struct RunOptions {
  std::map<std::string, std::string> Env;  // set over the inherited environment
  std::vector<std::string> UnsetEnv;       // removed from it
  std::string Stdin;                       // written to the child, then its standard input closes
  std::string WorkDir;                     // empty: the test's own working directory
  std::chrono::milliseconds Timeout = 20s;  // RunBinary/RunProgram: killed (SIGKILL) after this
};

struct RunResult {
  int ExitCode = -1;      // -1 when it did not exit normally (see Signal) or did not start
  int Signal = 0;         // the signal that ended it, if any
  bool TimedOut = false;  // killed at the deadline
  std::string Stdout;
  std::string Stderr;
};

// The built program under test (the LUMORA_BINARY compile definition of the test targets).
inline std::string LumoraBinary() { return LUMORA_BINARY; }
// The repository's root directory.
inline std::string SourceDir() { return LUMORA_SOURCE_DIR; }

// A running child process with its three standard streams on pipes. The destructor kills it
// (SIGKILL) and reaps it if it is still running.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  const std::string& StartError() const { return startError_; }

  // Reads output until standard output or standard error holds text, the child exits, or the
  // timeout passes; true when the text was seen.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Waits for the exit, reading the rest of the output; after the timeout kills the child.
  RunResult Wait(std::chrono::milliseconds timeout);

  // What was read so far.
  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

 private:
  // One round of polling: writes pending input, reads what is ready; false once nothing is open.
  bool pump(std::chrono::milliseconds wait);
  bool reap(bool block);

  pid_t pid_ = -1;
  int inFd_ = -1, outFd_ = -1, errFd_ = -1;
  std::string stdin_;
  std::size_t stdinSent_ = 0;
  std::string out_, err_;
  std::string startError_;
  bool exited_ = false;
  int status_ = 0;
};

// Runs program with args (without the program name) to its end or the deadline.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});
// Runs the built orvanthedb-lumora.
inline RunResult RunBinary(const std::vector<std::string>& args, const RunOptions& opts = {}) {
  return RunProgram(LumoraBinary(), args, opts);
}

}  // namespace lumora::testing
