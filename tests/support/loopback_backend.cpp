// The loopback TCP backend: POSIX sockets and poll, no threads.
#include "support/loopback_backend.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumora::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, so poll returns at once instead of treating a negative
// timeout as "wait forever".
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Whether fd became readable before the deadline.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    // A signal retries with the time recomputed. POLLHUP and POLLERR count as ready, so the
    // caller's recv sees the end or the error.
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

BackendConnection::~BackendConnection() { Close(); }

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into a failed send instead of a
// SIGPIPE.
bool BackendConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string BackendConnection::Receive(std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string got;
  char buf[65536];
  while (got.size() < n && waitReadable(fd_, deadline)) {
    // Never asks for more than n minus what has already arrived. Bytes beyond n stay in the socket
    // for the next Receive.
    const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

bool BackendConnection::WaitClosed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buf[65536];
  while (waitReadable(fd_, deadline)) {
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    // Both end of stream (0) and a reset (an error) count as closed. Data that arrives first is
    // read and dropped.
    if (r <= 0) return true;
  }
  return false;
}

void BackendConnection::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void BackendConnection::Reset() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close discard unsent data and send RST instead of FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

LoopbackBackend::LoopbackBackend() {
  // The listener is non-blocking so that accept4 in drain returns -1 once the queue is empty. Port
  // 0 in addr lets the kernel pick the port, which getsockname then reads back.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackBackend::~LoopbackBackend() {
  for (int fd : waiting_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

void LoopbackBackend::drain() {
  for (;;) {
    // Accepted sockets are opened without SOCK_NONBLOCK. Receive and WaitClosed wait with poll
    // before each recv.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++connections_;
    waiting_.push_back(fd);
  }
}

int LoopbackBackend::Connections() {
  drain();
  return connections_;
}

std::unique_ptr<BackendConnection> LoopbackBackend::Accept(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  drain();
  while (waiting_.empty() && waitReadable(fd_, deadline)) drain();
  if (waiting_.empty()) return nullptr;
  const int fd = waiting_.front();
  waiting_.pop_front();
  return std::make_unique<BackendConnection>(fd);
}

}  // namespace lumora::testing
