/*
 * Implements the awaitable socket writes. WaitWritable parks the coroutine until the socket is
 * writable or a steady-clock deadline passes. SendAll loops over non-blocking sendmsg calls and
 * calls WaitWritable only after EAGAIN. It keeps its place in the caller's buffer list as an index
 * plus an offset into that buffer, so a partial send resumes exactly where the kernel stopped.
 */
#include "server/http/socket_write.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <array>

namespace lumora::server::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
// Completion token that hands errors back as tuple values instead of throwing.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<error_code> WaitWritable(tcp::socket& socket, WriteDeadline deadline) {
  // Without a deadline no timer is armed and nothing races.
  if (deadline == NoWriteDeadline) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, nothrow);
    co_return ec;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(socket.get_executor(), deadline);
  auto woke = co_await (socket.async_wait(tcp::socket::wait_write, nothrow) || limit.async_wait(nothrow));
  // Index 1 means the timer finished first; the || operator cancels the losing wait.
  if (woke.index() == 1) co_return boost::beast::error::timeout;
  co_return std::get<0>(std::get<0>(woke));
}

asio::awaitable<SocketWritten> SendAll(tcp::socket& socket, std::span<const asio::const_buffer> buffers, int flags,
                                       WriteDeadline deadline) {
  SocketWritten w;
  std::size_t first = 0, sentOfFirst = 0;  // where the unsent bytes begin
  // At most 16 buffers go into one sendmsg; the rest wait for later rounds.
  std::array<iovec, 16> iov;
  for (;;) {
    std::size_t count = 0;
    for (std::size_t i = first; i < buffers.size() && count < iov.size(); ++i) {
      const std::size_t skip = i == first ? sentOfFirst : 0;
      // Empty or fully sent buffers are skipped; when none remain, every byte is out.
      if (buffers[i].size() == skip) continue;
      iov[count++] = iovec{static_cast<char*>(const_cast<void*>(buffers[i].data())) + skip, buffers[i].size() - skip};
    }
    if (count == 0) co_return w;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(socket.native_handle(), &msg, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // An interrupted call is retried at once, without waiting.
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        w.error = error_code(errno, boost::system::system_category());
        co_return w;
      }
      if ((w.error = co_await WaitWritable(socket, deadline))) co_return w;
      continue;
    }
    w.bytes += static_cast<std::size_t>(n);
    // With buffers of 100 and 50 bytes and n = 120, the first is passed over, first becomes 1 and
    // sentOfFirst 20.
    for (std::size_t left = static_cast<std::size_t>(n); first < buffers.size(); ++first, sentOfFirst = 0) {
      const std::size_t rest = buffers[first].size() - sentOfFirst;
      if (left < rest) {
        sentOfFirst += left;
        break;
      }
      left -= rest;
    }
  }
}

}  // namespace lumora::server::http
