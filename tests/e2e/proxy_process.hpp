// The built server with a state file of clusters and a configuration for the proxy's tests, and
// connection tokens signed as another system sharing the server's secret would sign them.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/api_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_token.hpp"

namespace lumora::e2e {

struct StoredCluster {
  std::string id;
  int port;
  std::string hostname = "127.0.0.1";
};

class ProxyServer {
 public:
  ProxyServer(lumora::testing::TempDir& dir, const std::vector<StoredCluster>& clusters, const std::string& config)
      : dir_(dir), port_(FreePort()) {
    std::string state = "version = 1\n";
    for (const auto& c : clusters)
      state += "\ncluster \"" + c.id + "\" {\n  name = \"" + c.id + "\"\n  hostname = \"" + c.hostname +
               "\"\n  port = " + std::to_string(c.port) + "\n}\n";
    dir.WriteFile("state.hcl", state);
    proc_ = std::make_unique<ServerProcess>(
        LUMORA_BINARY,
        std::vector<std::string>{"--config", dir.WriteFile("config.hcl", config), "--state", dir.Join("state.hcl"),
                                 "--log", dir.Join("server.log"), "--host", "127.0.0.1", "--port",
                                 std::to_string(port_)},
        dir.Join("out.txt"), port_);
    ready_ = proc_->WaitReady();
  }

  bool Ready() const { return ready_; }
  // Interrupts the server and waits for it to end; its wait status.
  int Stop() { return proc_->Stop(); }
  int Port() const { return port_; }
  std::string Output() const { return dir_.ReadFile("out.txt"); }
  // The log file as far as it is written; a relay writes its line before it closes either side.
  std::string Log() const { return dir_.ReadFile("server.log"); }

  HTTPReply Do(const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Request(port_, method, target, "", headers);
  }

  // The value of one sample line of the metrics route, or -1 when it is missing.
  long long Metric(const std::string& sample) {
    const HTTPReply r = Do("GET", "/api/metrics");
    const auto at = r.body.find("\n" + sample + " ");
    if (at == std::string::npos) return -1;
    return std::stoll(r.body.substr(at + sample.size() + 2));
  }

  // Polls the metrics route until the sample has the value, within a few seconds; the last value.
  long long WaitMetric(const std::string& sample, long long want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    long long got = Metric(sample);
    while (got != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the relay updates on its own thread
      got = Metric(sample);
    }
    return got;
  }

 private:
  lumora::testing::TempDir& dir_;
  int port_;
  std::unique_ptr<ServerProcess> proc_;
  bool ready_ = false;
};

// A compact JWS of the header and claims JSON, signed with HMAC for "HS256", "HS384" and "HS512",
// with an empty signature for any other "alg".
inline std::string SignToken(const std::string& alg, const std::string& claimsJSON, const std::string& secret) {
  return testing::SignTestToken(alg, claimsJSON, secret);
}

inline long long UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace lumora::e2e
