// The built server as a child process on a free loopback port, and a minimal HTTP/1.1 client
// (one request per connection) for the API end-to-end tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"

namespace lumora::e2e {

// status stays 0 when no connection was made or no full header block arrived.
struct HTTPReply {
  int status = 0;  // 0: no answer
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  // name must be given in lower case; gives one value stored under it, or "" when there is none.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Returns -1 when nothing listens on the port, which WaitReady uses as "not ready yet" and Request
// as "no answer".
inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // After the timeout recv returns -1, which ends the read loop in Request.
  timeval tv{10, 0};  // no test waits longer than this for one answer
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Each chunk is a hex size line, that many bytes and CRLF; e.g. "3\r\nabc\r\n0\r\n\r\n" gives
// "abc". Decoding stops at a zero size or when no further CRLF is found.
inline std::string dechunk(const std::string& in) {
  std::string out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const auto eol = in.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const std::size_t n = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out += in.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

// Uses Connection: close and reads until the server closes or the timeout hits, so the whole reply
// is in raw before any parsing.
inline HTTPReply Request(int port, const std::string& method, const std::string& target, const std::string& body = "",
                         const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  HTTPReply reply;
  int fd = connectLoopback(port);
  if (fd < 0) return reply;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST always declares Content-Length, so an empty POST still sends Content-Length: 0.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < req.size()) {
    // MSG_NOSIGNAL makes a send to a socket the server already closed return an error instead of
    // raising SIGPIPE in the test process.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || raw.size() < 12) return reply;
  // The code is the three characters after "HTTP/1.1 ", e.g. "HTTP/1.1 404 Not Found" gives 404.
  reply.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < headEnd) {
    const auto eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    // Spaces after the colon are dropped; trailing whitespace stays.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace(name, value);
    pos = eol + 2;
  }
  reply.body = raw.substr(headEnd + 4);
  if (reply.Header("transfer-encoding") == "chunked") reply.body = dechunk(reply.body);
  return reply;
}

inline int FreePort() { return lumora::testing::FreeLoopbackPort(); }

// Runs the binary with the given arguments; output goes to logPath. Stops it with SIGINT.
class ServerProcess {
 public:
  // The child sends stdout and stderr to logPath, then execs binary; if exec fails it leaves with
  // status 127 through _exit, which skips the parent's exit handlers.
  ServerProcess(const std::string& binary, std::vector<std::string> args, const std::string& logPath, int port)
      : port_(port) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      // args is this constructor's own copy, so its data() pointers remain valid in the child
      // until execv.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~ServerProcess() { Stop(); }

  // Waits until the port accepts connections or the process ends; false on timeout or exit.
  bool WaitReady(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (int fd = connectLoopback(port_); fd >= 0) {
        ::close(fd);
        return true;
      }
      int status = 0;
      // A child that exits before listening is reaped here and pid_ reset, so the later Stop
      // returns -1 at once.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a child's start
    }
    return false;
  }

  // Gives the wait status of the process (see waitpid), or -1 when it was not running.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // Polls for up to 10 s after SIGINT; if the child is still running it gets SIGKILL and a
    // blocking wait, so no zombie is left.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return status;
  }

  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_;
};

}  // namespace lumora::e2e
