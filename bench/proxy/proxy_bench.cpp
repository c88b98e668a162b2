// Proxy benchmark tool: the backend, a naive Beast relay and the load client. The product itself is
// the built server, run by run.sh.
//   proxy_bench backend PORT                    echo/source/sink backend (first 9 bytes choose)
//   proxy_bench relay naive PORT BACKEND        a WebSocket relay to 127.0.0.1:BACKEND
//   proxy_bench client ws|tcp PORT TEST ARGS    load; prints one figure
// Backend protocol: 'D' + 8-byte count: sends count bytes, then closes; 'U' + count: reads count
// bytes, then answers one byte; 'E' + 0: echoes until closed; 'S' + 0: holds it, reading nothing.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>


namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using clk = std::chrono::steady_clock;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
const auto loopback = asio::ip::make_address("127.0.0.1");

// ---------------------------------------------------------------- backend
asio::awaitable<void> backendConn(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  char head[9];
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), nothrow);
  if (ec) co_return;
  std::uint64_t count;
  std::memcpy(&count, head + 1, 8);
  std::vector<char> buf(65536, 'x');
  if (head[0] == 'D') {
    while (count > 0) {
      const std::size_t k = std::min<std::uint64_t>(count, buf.size());
      auto [e, w] = co_await asio::async_write(s, asio::buffer(buf.data(), k), nothrow);
      if (e) co_return;
      count -= k;
    }
  } else if (head[0] == 'U') {
    while (count > 0) {
      auto [e, r] = co_await s.async_read_some(asio::buffer(buf), nothrow);
      if (e) co_return;
      count -= std::min<std::uint64_t>(count, r);
    }
    co_await asio::async_write(s, asio::buffer("k", 1), nothrow);
    auto [e, r] = co_await s.async_read_some(asio::buffer(buf), nothrow);  // until the client closes
  } else if (head[0] == 'S') {
    asio::steady_timer never(s.get_executor(), std::chrono::hours(1));
    co_await never.async_wait(nothrow);
  } else {
    for (;;) {
      auto [e, r] = co_await s.async_read_some(asio::buffer(buf), nothrow);
      if (e) co_return;
      auto [e2, w] = co_await asio::async_write(s, asio::buffer(buf.data(), r), nothrow);
      if (e2) co_return;
    }
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& a, std::function<asio::awaitable<void>(tcp::socket)> f) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(nothrow);
    if (ec) continue;
    asio::co_spawn(a.get_executor(), f(std::move(s)), asio::detached);
  }
}

// ---------------------------------------------------------------- relay
// Naive: Beast's accept, whole messages in, one 32 KiB buffer per direction and connection.
asio::awaitable<void> naiveConn(tcp::socket s, unsigned short backendPort) {
  s.set_option(tcp::no_delay(true));
  auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(s));
  ws->read_message_max(0);
  ws->auto_fragment(false);
  ws->binary(true);
  auto [ec] = co_await ws->async_accept(nothrow);
  if (ec) co_return;
  auto backend = std::make_shared<tcp::socket>(ws->get_executor());
  auto [ec2] = co_await backend->async_connect({loopback, backendPort}, nothrow);
  if (ec2) co_return;
  backend->set_option(tcp::no_delay(true));
  asio::co_spawn(ws->get_executor(), [ws, backend]() -> asio::awaitable<void> {
    std::vector<char> buf(32768);
    for (;;) {
      auto [e, n] = co_await backend->async_read_some(asio::buffer(buf), nothrow);
      if (e) break;
      auto [e2, w] = co_await ws->async_write(asio::buffer(buf.data(), n), nothrow);
      if (e2) break;
    }
    boost::system::error_code ig;
    ws->next_layer().close(ig);
  }, asio::detached);
  beast::flat_buffer msg;
  for (;;) {
    auto [e, n] = co_await ws->async_read(msg, nothrow);
    if (e) break;
    auto [e2, w] = co_await asio::async_write(*backend, msg.data(), nothrow);
    if (e2) break;
    msg.consume(msg.size());
  }
  boost::system::error_code ig;
  backend->close(ig);
}

// ---------------------------------------------------------------- client
struct Conn {
  bool isWS;
  std::unique_ptr<websocket::stream<tcp::socket>> ws;
  std::unique_ptr<tcp::socket> tcpSock;
  beast::flat_buffer in;
};

asio::awaitable<Conn> open(asio::io_context& io, bool isWS, unsigned short port, unsigned short backendPort) {
  Conn c{isWS};
  if (isWS) {
    c.ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    co_await c.ws->next_layer().async_connect({loopback, port}, asio::use_awaitable);
    c.ws->next_layer().set_option(tcp::no_delay(true));
    c.ws->binary(true);
    c.ws->auto_fragment(false);
    c.ws->read_message_max(0);
    // A client masks its frames in a buffer of this size and writes each piece on its own (Beast's
    // default is 4 KiB): one 32 KiB message should leave in one write, as from a browser.
    c.ws->write_buffer_bytes(65536);
    co_await c.ws->async_handshake("127.0.0.1", "/proxy?hostname=127.0.0.1&port=" + std::to_string(backendPort),
                                   asio::use_awaitable);
  } else {
    c.tcpSock = std::make_unique<tcp::socket>(io);
    co_await c.tcpSock->async_connect({loopback, port}, asio::use_awaitable);
    c.tcpSock->set_option(tcp::no_delay(true));
  }
  co_return c;
}
asio::awaitable<void> send(Conn& c, const char* p, std::size_t n) {
  if (c.isWS) co_await c.ws->async_write(asio::buffer(p, n), asio::use_awaitable);
  else co_await asio::async_write(*c.tcpSock, asio::buffer(p, n), asio::use_awaitable);
}
// Some bytes (one message for WebSocket); 0 at the end.
asio::awaitable<std::size_t> recv(Conn& c, std::vector<char>& buf) {
  if (c.isWS) {
    c.in.consume(c.in.size());
    auto [ec, n] = co_await c.ws->async_read(c.in, nothrow);
    co_return ec ? 0 : n;
  }
  auto [ec, n] = co_await c.tcpSock->async_read_some(asio::buffer(buf), nothrow);
  co_return ec ? 0 : n;
}
// A bulk download over WebSocket: the socket is read in large chunks and the server's frames are
// walked in place. Beast reads every message with two small reads, which made the load client,
// not the relay, set the pace of the down rows.
asio::awaitable<std::uint64_t> recvBulk(Conn& c, std::uint64_t want) {
  std::vector<unsigned char> buf(262144);
  std::size_t have = 0;  // bytes read and not yet walked, at the start of buf
  std::uint64_t payloadLeft = 0, got = 0;
  while (got < want) {
    auto [ec, n] = co_await c.ws->next_layer().async_read_some(asio::buffer(buf.data() + have, buf.size() - have), nothrow);
    if (ec) break;
    have += n;
    std::size_t at = 0;
    while (at < have) {
      if (payloadLeft > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft, have - at));
        payloadLeft -= k;
        got += k;
        at += k;
        continue;
      }
      if (have - at < 2) break;
      const unsigned len7 = buf[at + 1] & 0x7f;
      const std::size_t head = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;  // server frames are unmasked
      if (have - at < head) break;
      payloadLeft = len7;
      if (len7 >= 126) {
        payloadLeft = 0;
        for (std::size_t i = 2; i < head; ++i) payloadLeft = (payloadLeft << 8) | buf[at + i];
      }
      at += head;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
  co_return got;
}

asio::awaitable<void> command(Conn& c, char what, std::uint64_t count) {
  char head[9];
  head[0] = what;
  std::memcpy(head + 1, &count, 8);
  co_await send(c, head, 9);
}

void runAll(asio::io_context& io, std::vector<std::function<asio::awaitable<void>()>> tasks) {
  for (auto& t : tasks) asio::co_spawn(io, t(), [](std::exception_ptr e) {
    if (e) try { std::rethrow_exception(e); } catch (const std::exception& x) { std::cerr << "task: " << x.what() << "\n"; }
  });
  io.run();
  io.restart();
}

long pssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  return -1;
}

int client(int argc, char** argv) {
  const bool isWS = std::string(argv[2]) == "ws";
  const auto port = static_cast<unsigned short>(std::stoi(argv[3]));
  const std::string test = argv[4];
  const auto backendPort = static_cast<unsigned short>(std::stoi(argv[5]));
  asio::io_context io;
  if (test == "down" || test == "up") {  // ARGS: backendPort totalBytes conns -> MiB/s
    const std::uint64_t total = std::stoull(argv[6]);
    const int conns = std::stoi(argv[7]);
    const std::uint64_t each = total / conns;
    std::vector<std::function<asio::awaitable<void>()>> tasks;
    for (int i = 0; i < conns; ++i)
      tasks.push_back([&, up = test == "up"]() -> asio::awaitable<void> {
        Conn c = co_await open(io, isWS, port, backendPort);
        std::vector<char> buf(65536, 'y');
        co_await command(c, up ? 'U' : 'D', each);
        if (up) {
          for (std::uint64_t sent = 0; sent < each;) {
            const std::size_t k = std::min<std::uint64_t>(32768, each - sent);
            co_await send(c, buf.data(), k);
            sent += k;
          }
          co_await recv(c, buf);
        } else if (isWS) {
          co_await recvBulk(c, each);
        } else {
          std::uint64_t got = 0;
          while (got < each) {
            auto n = co_await recv(c, buf);
            if (n == 0) break;
            got += n;
          }
        }
        // A clean close: a dropped connection is a logged proxy error, which is not what this measures.
        if (isWS && c.ws->is_open()) co_await c.ws->async_close(websocket::close_code::normal, nothrow);
      });
    const auto t0 = clk::now();
    runAll(io, std::move(tasks));
    const double s = std::chrono::duration<double>(clk::now() - t0).count();
    std::printf("%.1f\n", double(total) / s / (1 << 20));
  } else if (test == "rtt") {  // ARGS: backendPort count -> p50 p99 microseconds
    const int count = std::stoi(argv[6]);
    std::vector<double> us;
    runAll(io, {[&]() -> asio::awaitable<void> {
      Conn c = co_await open(io, isWS, port, backendPort);
      co_await command(c, 'E', 0);
      std::vector<char> buf(65536), msg(64, 'r');
      for (int i = 0; i < count; ++i) {
        const auto t0 = clk::now();
        co_await send(c, msg.data(), msg.size());
        std::size_t got = 0;
        while (got < msg.size()) got += co_await recv(c, buf);
        us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
      }
    }});
    std::sort(us.begin(), us.end());
    std::printf("%.0f %.0f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
  } else if (test == "setup") {  // ARGS: backendPort seconds -> connections per second
    const double seconds = std::stod(argv[6]);
    int done = 0;
    const auto end = clk::now() + std::chrono::duration<double>(seconds);
    std::vector<std::function<asio::awaitable<void>()>> tasks;
    for (int w = 0; w < 4; ++w)
      tasks.push_back([&]() -> asio::awaitable<void> {
        std::vector<char> buf(65536);
        while (clk::now() < end) {
          Conn c = co_await open(io, isWS, port, backendPort);
          co_await command(c, 'E', 0);
          co_await send(c, "ping", 4);
          std::size_t got = 0;
          while (got < 4) got += co_await recv(c, buf);
          if (isWS) co_await c.ws->async_close(websocket::close_code::normal, nothrow);
          ++done;
        }
      });
    const auto t0 = clk::now();
    runAll(io, std::move(tasks));
    std::printf("%.0f\n", done / std::chrono::duration<double>(clk::now() - t0).count());
  } else if (test == "hold") {  // ARGS: backendPort conns relayPid -> KiB of PSS per connection, errors
    const int conns = std::stoi(argv[6]);
    const int pid = std::stoi(argv[7]);
    const long before = pssKiB(pid);
    std::vector<Conn> held;
    held.reserve(conns);
    int errors = 0;
    runAll(io, {[&]() -> asio::awaitable<void> {
      for (int i = 0; i < conns; ++i) {
        try {
          Conn c = co_await open(io, isWS, port, backendPort);
          co_await command(c, 'E', 0);
          co_await send(c, "hi", 2);  // one round trip, so every relay has run once
          std::vector<char> buf(64);
          std::size_t got = 0;
          while (got < 2) got += co_await recv(c, buf);
          held.push_back(std::move(c));
        } catch (...) {
          ++errors;
        }
      }
    }});
    const long after = pssKiB(pid);
    std::printf("%.1f %d\n", double(after - before) / conns, errors);
  } else if (test == "stall") {  // ARGS: backendPort relayPid down|up -> KiB of PSS growth over 2 s
    const int pid = std::stoi(argv[6]);
    const bool down = std::string(argv[7]) == "down";
    long before = 0, after = 0;
    runAll(io, {[&]() -> asio::awaitable<void> {
      Conn c = co_await open(io, isWS, port, backendPort);
      // down: the backend sends without end and we never read; up: we send to a backend that
      // never reads.
      co_await command(c, down ? 'D' : 'S', down ? (1ull << 40) : 0);
      before = pssKiB(pid);
      std::vector<char> buf(32768, 'z');
      const auto end = clk::now() + std::chrono::seconds(2);
      asio::steady_timer t(io, end);
      if (down) {
        co_await t.async_wait(nothrow);
      } else {
        // Writes until they block; the timer then cancels the blocked write.
        t.async_wait([&](auto) { beast::get_lowest_layer(*c.ws).cancel(); });
        for (;;) {
          auto [e, w] = co_await c.ws->async_write(asio::buffer(buf), nothrow);
          if (e || clk::now() >= end) break;
        }
      }
      after = pssKiB(pid);
    }});
    std::printf("%ld\n", after - before);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "client") return client(argc, argv);
  asio::io_context io(1);
  if (mode == "backend") {
    tcp::acceptor a(io, {loopback, static_cast<unsigned short>(std::stoi(argv[2]))});
    asio::co_spawn(io, acceptLoop(a, backendConn), asio::detached);
    io.run();
  } else if (mode == "relay") {
    tcp::acceptor a(io, {loopback, static_cast<unsigned short>(std::stoi(argv[3]))});
    const auto backendPort = static_cast<unsigned short>(std::stoi(argv[4]));
    asio::co_spawn(io, acceptLoop(a, [&](tcp::socket s) { return naiveConn(std::move(s), backendPort); }), asio::detached);
    io.run();
  }
  return 0;
}
