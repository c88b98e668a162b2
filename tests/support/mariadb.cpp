// Starting and stopping the test MariaDB server.
#include "support/mariadb.hpp"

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

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

MariaDb::MariaDb() {
  port_ = FreeLoopbackPort();
  RunOptions opts;
  opts.Timeout = 60s;
  auto r = RunProgram("/bin/bash", {SourceDir() + "/scripts/start_mariadb.sh", dir_.Path(), std::to_string(port_)}, opts);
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
