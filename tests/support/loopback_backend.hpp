// LoopbackBackend: a plain TCP server on 127.0.0.1 for a proxy to dial, driven by the test thread.
// It counts every connection the kernel completed, accepted or not yet, so a test can tell that
// nothing dialled it; each accepted connection sends, receives and closes on the test's command.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::testing {

using namespace std::chrono_literals;

class BackendConnection {
 public:
  explicit BackendConnection(int fd) : fd_(fd) {}
  ~BackendConnection();
  BackendConnection(const BackendConnection&) = delete;
  BackendConnection& operator=(const BackendConnection&) = delete;

  bool Send(std::string_view bytes);
  // Reads until n bytes came, the peer closed or the time is up; gives what came.
  std::string Receive(std::size_t n, std::chrono::milliseconds limit = 10s);
  // Whether the peer closed its side (end of stream or reset) within the time, reading and
  // dropping any bytes that come first.
  bool WaitClosed(std::chrono::milliseconds limit = 10s);
  // Closes gracefully (FIN).
  void Close();
  // Closes with a reset (RST): the peer's next read fails.
  void Reset();

 private:
  int fd_;
};

class LoopbackBackend {
 public:
  LoopbackBackend();  // listens on an ephemeral port; the test fails if it cannot
  ~LoopbackBackend();
  LoopbackBackend(const LoopbackBackend&) = delete;
  LoopbackBackend& operator=(const LoopbackBackend&) = delete;

  int Port() const { return port_; }
  // Connections made to it so far, including those still waiting to be taken by Accept.
  int Connections();
  // The next connection, waiting up to limit for one; empty when none came.
  std::unique_ptr<BackendConnection> Accept(std::chrono::milliseconds limit = 10s);

 private:
  void drain();  // takes every connection the kernel holds ready, without waiting
  int fd_ = -1;
  int port_ = 0;
  int connections_ = 0;
  std::deque<int> waiting_;
};

}  // namespace lumora::testing
