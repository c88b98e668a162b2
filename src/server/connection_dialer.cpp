// Dialling a cluster: the system resolver, then each resolved address in turn, bounded by one deadline.
#include "server/connection_dialer.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace lumora::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

Error addressError(const std::string& address, std::string_view why) {
  return Error::FromCode(make_error_code(asio::error::invalid_argument),
                         fmt::format("dial tcp: address {}: {}", address, why));
}

Error timedOut(const std::string& address) {
  return Error::FromCode(make_error_code(asio::error::timed_out), fmt::format("dial tcp {}: i/o timeout", address));
}

}  // namespace

// Checks the address and resolves names unless the host is a literal IP. It then connects to the
// endpoints in order, with one timer at the absolute deadline bounding both the lookup and the
// connect.
asio::awaitable<Result<tcp::socket>> ConnectionDialer::Dial(std::string host, std::int64_t port,
                                                            std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  const std::string address = fmt::format("{}:{}", host, port);
  // A bracketed host such as "[::1]" is unwrapped. An unbracketed host with a colon is refused, so
  // IPv6 literals need brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    co_return addressError(address, "too many colons in address");
  }
  // Any port outside 0..65535 is refused before the narrowing cast below.
  if (port < 0 || port > 65535) co_return addressError(address, "invalid port");

  // A deadline already passed gives the timeout at once, whichever of a fast connect and the
  // expired timer would otherwise win the race.
  if (std::chrono::steady_clock::now() >= deadline)
    co_return timedOut(address);
  // The same timer serves both waits, so time spent resolving is taken from the time left to
  // connect.
  asio::steady_timer timer(executor, deadline);
  tcp::socket socket(executor);
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code notAnAddress;
  if (const auto ip = asio::ip::make_address(host, notAnAddress); !notAnAddress) {
    // An address needs no lookup: the resolver would cost a hand-over to its own thread.
    endpoints.emplace_back(ip, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(executor);
    // The || operator completes with whichever finishes first and cancels the other; index 1 means
    // the timer won.
    auto resolved = co_await (resolver.async_resolve(host, std::to_string(port), nothrow) || timer.async_wait(nothrow));
    if (resolved.index() == 1) co_return timedOut(address);
    auto [resolveErr, results] = std::get<0>(std::move(resolved));
    if (resolveErr) co_return Error::FromCode(resolveErr).Wrap(fmt::format("dial tcp: lookup {}", host));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // async_connect tries each endpoint until one connects; if all fail, the error is from the last
  // attempt.
  auto connected = co_await (asio::async_connect(socket, endpoints, nothrow) || timer.async_wait(nothrow));
  if (connected.index() == 1) co_return timedOut(address);
  auto [connectErr, endpoint] = std::get<0>(connected);
  if (connectErr) co_return Error::FromCode(connectErr).Wrap(fmt::format("dial tcp {}", address));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // the database protocol is request/response
  // Failures to set these options are ignored, and the connected socket is returned anyway.
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  co_return std::move(socket);
}

std::unique_ptr<ConnectionDialer> NewConnectionDialer() { return std::make_unique<ConnectionDialer>(); }

DialFailure ClassifyDialError(const Error& err) {
  const auto ec = err.Code();
  // Errors carrying no code at all are classed as Other.
  if (!ec) return DialFailure::Other;  // no OS or resolver code: not a network failure
  // Timeout is tested before the category check, because timed_out belongs to the system category
  // and would otherwise count as Network.
  if (ec == asio::error::timed_out) return DialFailure::Timeout;
  const auto& category = ec.category();
  // System, netdb, addrinfo and asio misc errors all count as Network; codes from any other
  // category are Other.
  if (category == boost::system::system_category() || category == asio::error::get_netdb_category() ||
      category == asio::error::get_addrinfo_category() || category == asio::error::get_misc_category())
    return DialFailure::Network;
  return DialFailure::Other;
}

}  // namespace lumora::server
