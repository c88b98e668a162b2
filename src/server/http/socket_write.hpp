// Writing to a socket without a trip through the event loop while it takes bytes: a non-blocking
// call first, a wait only when the socket is full. Shared by the relay and the HTTP server's
// answers of packed files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <span>

#include "server/http/no_sigpipe.hpp"

namespace lumora::server::http {

using WriteDeadline = std::chrono::steady_clock::time_point;
inline constexpr WriteDeadline NoWriteDeadline = WriteDeadline::max();

// Waits until the socket takes bytes again; a timeout error at the deadline.
boost::asio::awaitable<boost::system::error_code> WaitWritable(boost::asio::ip::tcp::socket& socket,
                                                               WriteDeadline deadline = NoWriteDeadline);

struct SocketWritten {
  std::size_t bytes = 0;  // also when the write failed part way
  boost::system::error_code error;
};

// Sends every byte of buffers, gathered into as few calls as the socket allows. flags are added to
// MSG_NOSIGNAL and MSG_DONTWAIT (MSG_MORE, for a head whose body follows).
boost::asio::awaitable<SocketWritten> SendAll(boost::asio::ip::tcp::socket& socket,
                                              std::span<const boost::asio::const_buffer> buffers, int flags = 0,
                                              WriteDeadline deadline = NoWriteDeadline);

// Has move(left) hand n bytes to the socket as splice(2) and sendfile(2) do: it returns the count
// the kernel took, or -1 with errno. Neither call knows MSG_NOSIGNAL, so SIGPIPE is kept off.
template <class Move>
boost::asio::awaitable<boost::system::error_code> MoveAll(boost::asio::ip::tcp::socket& socket, std::size_t n,
                                                          Move move, WriteDeadline deadline = NoWriteDeadline) {
  while (n > 0) {
    const ssize_t moved = WithoutSigpipe([&] { return move(n); });
    if (moved > 0) {
      n -= static_cast<std::size_t>(moved);
      continue;
    }
    const int err = moved < 0 ? errno : EIO;  // 0: the source ran dry, which callers rule out
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return boost::system::error_code(err, boost::system::system_category());
    if (auto waited = co_await WaitWritable(socket, deadline)) co_return waited;
  }
  co_return boost::system::error_code{};
}

}  // namespace lumora::server::http
