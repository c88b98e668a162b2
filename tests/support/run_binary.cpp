/*
 * Runs a program as a child process with its stdin, stdout and stderr on pipes, plus a
 * close-on-exec report pipe through which the child sends errno if chdir or exec fails. Child's
 * constructor finishes only once exec has succeeded or failed. After that, pump polls the pipes,
 * feeding queued stdin and collecting output, and reap collects the exit status. WaitForOutput and
 * Wait are both built on pump and reap, and the destructor kills and reaps any child still
 * running. RunProgram is the one-shot form: start the program, then Wait with the options'
 * timeout.
 */
#include "support/run_binary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The parent's environment, which childEnvironment walks to build the child's.
extern char** environ;

namespace lumora::testing {
namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps each parent entry unless its name is overridden in Env or listed in UnsetEnv, then appends
// Env. With parent PATH=/bin and Env {PATH: /x}, the child sees only PATH=/x.
std::vector<std::string> childEnvironment(const RunOptions& opts) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = opts.Env.count(name) > 0;
    for (const auto& u : opts.UnsetEnv) drop = drop || u == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [k, v] : opts.Env) env.push_back(k + "=" + v);
  return env;
}

// The pointers aim into texts, so texts must outlive the result and must not be resized. The
// trailing nullptr ends the list as execve requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts)
    : stdin_(opts.Stdin) {
  // A child that exits before reading its input must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = childEnvironment(opts);
  auto argvP = pointers(argv);
  auto envpP = pointers(envp);
  const std::string workDir = opts.WorkDir;

  int in[2], out[2], err[2], report[2];
  // All pipe ends are close-on-exec. dup2 onto 0, 1 and 2 clears that flag on the copies, so only
  // those copies survive exec. The report write end closes at exec, which the parent reads as
  // success.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    startError_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    startError_ = std::string("fork: ") + std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], report[0], report[1]}) ::close(fd);
    return;
  }
  if (pid == 0) {
    // The test may ignore SIGPIPE or block signals; the program under test starts clean.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Fails the same way as a failed exec: errno goes down the report pipe and the exit code is
    // 127. Only write and _exit are used after fork.
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(argvP[0], argvP.data(), envpP.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  // The parent drops the child's pipe ends, so end of stream on out and err means the child and
  // anything it spawned have closed them.
  for (int fd : {in[0], out[1], err[1], report[1]}) ::close(fd);
  int childErrno = 0;
  ssize_t n;
  // Blocks until exec closes the write end, giving 0 bytes, or the child writes a whole errno.
  // Reads interrupted by signals are retried.
  do n = ::read(report[0], &childErrno, sizeof childErrno);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  pid_ = pid;
  inFd_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  if (n == static_cast<ssize_t>(sizeof childErrno)) {  // exec or chdir failed: the child has exited
    startError_ = "cannot start " + program + ": " + std::strerror(childErrno);
    reap(true);
    pid_ = -1;
    closeFd(inFd_);
    closeFd(outFd_);
    closeFd(errFd_);
    return;
  }
  ::fcntl(inFd_, F_SETFL, O_NONBLOCK);
  // With no input to send, stdin closes at once so the child reads end of file. Otherwise the
  // non-blocking write end lets pump write without stalling on a full pipe.
  if (stdin_.empty()) closeFd(inFd_);
}

Child::~Child() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

// waitpid retries on EINTR. exited_ stops a second wait on a pid that has already been reaped, and
// status_ holds the result.
bool Child::reap(bool block) {
  if (exited_) return true;
  pid_t r;
  do r = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_) exited_ = true;
  return exited_;
}

// Returns false only when no pipe is left open. A poll timeout still returns true, and the caller
// then loops.
bool Child::pump(std::chrono::milliseconds wait) {
  pollfd fds[3];
  int* owners[3];
  nfds_t n = 0;
  for (int* fd : {&outFd_, &errFd_}) {
    if (*fd < 0) continue;
    fds[n] = {*fd, POLLIN, 0};
    owners[n++] = fd;
  }
  if (inFd_ >= 0) {
    fds[n] = {inFd_, POLLOUT, 0};
    owners[n++] = &inFd_;
  }
  if (n == 0) return false;
  const int ready = ::poll(fds, n, static_cast<int>(wait.count()));
  if (ready <= 0) return true;
  char buf[16384];
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    int& fd = *owners[i];
    if (&fd == &inFd_) {
      const ssize_t w = ::write(fd, stdin_.data() + stdinSent_, stdin_.size() - stdinSent_);
      if (w > 0) stdinSent_ += static_cast<std::size_t>(w);
      // Stdin closes once every byte is sent or a write fails with anything other than EAGAIN or
      // EINTR. The child then sees end of file.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdinSent_ == stdin_.size()) closeFd(fd);
      continue;
    }
    // A read of 0 (end of stream) or a hard error closes that pipe. EAGAIN and EINTR leave it open
    // for the next poll.
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      (&fd == &outFd_ ? out_ : err_).append(buf, static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      closeFd(fd);
    }
  }
  return true;
}

// Text counts if it appears in either stream. Once both pipes are closed the only remaining
// question is exit: a reaped child gets one last search, otherwise it sleeps 10 ms and loops.
bool Child::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || pid_ <= 0) return false;
    if (!pump(std::min(left, 100ms))) {
      if (reap(false)) return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
      ::poll(nullptr, 0, 10);
    }
  }
}

// A child that never started gives its start error as Stderr. Otherwise output is collected until
// both pipes close and the child is reaped, or the timeout kills it.
RunResult Child::Wait(std::chrono::milliseconds timeout) {
  RunResult r;
  if (pid_ <= 0) {
    r.Stderr = startError_;
    return r;
  }
  const auto deadline = Clock::now() + timeout;
  // Both output pipes close when the child (and anything that inherited them) is gone.
  while (outFd_ >= 0 || errFd_ >= 0 || !reap(false)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      if (!exited_) {  // never signal a reaped pid: it may belong to another process by now
        r.TimedOut = true;
        ::kill(pid_, SIGKILL);
        reap(true);
      }
      break;
    }
    // Sleeps 10 ms only when no pipes remain and the child has not exited yet, so the loop does
    // not spin.
    if (!pump(std::min(left, 100ms)) && !reap(false)) ::poll(nullptr, 0, 10);
  }
  closeFd(inFd_);
  // Only one of these can hold, so a RunResult carries either an exit code or a signal, not both.
  if (WIFEXITED(status_)) r.ExitCode = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) r.Signal = WTERMSIG(status_);
  r.Stdout = out_;
  r.Stderr = err_;
  return r;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  Child child(program, args, opts);
  return child.Wait(opts.Timeout);
}

}  // namespace lumora::testing
