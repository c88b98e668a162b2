// The packed web interface served by the built binary. Large packed files leave plain HTTP/1.1
// connections by sendfile; their bytes must be those of the copying path, for a reader that pauses
// too, and a reader that leaves halfway must not end the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e/api_process.hpp"
#include "server/compression.hpp"
#include "support/temp_dir.hpp"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::GunzipBytes;

// The largest script of the packed interface, as a path under frontend/dist; "" without one.
std::string largestScript() {
  const fs::path dist = fs::path(LUMORA_SOURCE_DIR) / "frontend" / "dist";
  std::error_code ec;
  std::string best;
  std::uintmax_t bestSize = 0;
  for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".js" || it->file_size() <= bestSize) continue;
    bestSize = it->file_size();
    best = fs::relative(it->path(), dist).string();
  }
  return bestSize >= 64 * 1024 ? best : "";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends one request and reads the answer as raw bytes, pausing before the first read.
std::string rawExchange(int port, const std::string& request, std::chrono::milliseconds pause, std::size_t stopAfter) {
  int fd = connectLoopback(port);
  if (fd < 0) return "";
  const int small = 4096;  // a small window, so the server's socket fills while we pause
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(pause);
  std::string raw;
  char buf[16384];
  while (raw.size() < stopAfter) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return raw;
}

TEST(StaticServer, LargePackedFilesArriveWholeHoweverTheyAreRead) {
  const std::string script = largestScript();
  if (script.empty()) GTEST_SKIP() << "no packed script of 64 KiB or more";
  const std::string want = readFile(fs::path(LUMORA_SOURCE_DIR) / "frontend" / "dist" / script);
  lumora::testing::TempDir dir;
  dir.WriteFile("state.hcl", "version = 1\n");
  const int port = FreePort();
  ServerProcess proc(LUMORA_BINARY,
                     {"--state", dir.Join("state.hcl"), "--log", dir.Join("server.log"), "--host", "127.0.0.1",
                      "--port", std::to_string(port)},
                     dir.Join("out.txt"), port);
  ASSERT_TRUE(proc.WaitReady());
  const std::string target = "/dist/" + script;

  const HTTPReply gz = Request(port, "GET", target, "", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.Header("content-encoding"), "gzip");
  EXPECT_TRUE(GunzipBytes(gz.body) == want) << "the gzip answer does not inflate to the file";
  const HTTPReply plain = Request(port, "GET", target);  // inflated by the server: the copying path
  EXPECT_TRUE(plain.body == want) << "the plain answer differs from the file";

  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n"
                              "Connection: close\r\n\r\n";
  const std::string paused = rawExchange(port, request, 300ms, std::string::npos);
  const auto headEnd = paused.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_TRUE(GunzipBytes(dechunk(paused.substr(headEnd + 4))) == want) << "a paused reader got other bytes";

  // Readers that leave in the middle of answers they are busy reading, many at once, as a load
  // tool does when it stops: the server lives on and answers the next one.
  const std::string kept = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n";
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      char buf[65536];
      for (int i = 0; i < 60; ++i) {
        const int fd = connectLoopback(port);
        if (fd < 0) continue;
        ::send(fd, (kept + kept).data(), 2 * kept.size(), MSG_NOSIGNAL);
        const std::size_t leaveAfter = 20000 + static_cast<std::size_t>((t * 60 + i) * 7919 % 200000);
        for (std::size_t got = 0; got < leaveAfter;) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        ::close(fd);  // unread bytes: the server's socket gets a reset while it sends
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(Request(port, "GET", target, "", {{"Accept-Encoding", "gzip"}}).status, 200);
}

}  // namespace
}  // namespace lumora::e2e
