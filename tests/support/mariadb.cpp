// Starting and stopping the test MariaDB server.
#include "support/mariadb.hpp"

#include "support/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/run_binary.hpp"

namespace lumora::testing {

MariaDb::MariaDb() {
  RunOptions opts;
  opts.Timeout = 60s;
  RunResult r;
  // A free port may be taken by a test running beside us before the server binds it: a second
  // attempt, on another port and in a fresh folder, rules that out.
  for (int attempt = 0; attempt < 2; ++attempt) {
    port_ = FreeLoopbackPort();
    const std::string folder = dir_.Path() + "/attempt" + std::to_string(attempt);
    r = RunProgram("/bin/bash", {SourceDir() + "/scripts/start_mariadb.sh", folder, std::to_string(port_)}, opts);
    if (r.ExitCode == 0) break;
  }
  if (r.ExitCode != 0) {
    startError_ = "start_mariadb.sh failed: " + r.Stderr;
    return;
  }
  try {
    pid_ = std::stoi(r.Stdout);
  } catch (...) {
    startError_ = "start_mariadb.sh printed no process id: " + r.Stdout;
  }
}

MariaDb::~MariaDb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Not our child (the script started it); wait for it to be gone before its files are removed.
  for (int i = 0; i < 500 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace lumora::testing
