// An in-process server on 127.0.0.1 with an ephemeral port, a logger that keeps every line, and a
// small libcurl client. One server at a time: it stops with SIGINT like the real one.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/server.hpp"
#include "config/state_manager.hpp"
#include "io/logger.hpp"
#include "server/compression.hpp"
#include "server/server.hpp"
#include "server/static.hpp"

namespace lumora::server::testing {

// Keeps two separate lists under one mutex: logs_ for formatted log messages and writes_ for raw
// Write calls. Only Write wakes WaitWrites.
class CapturingLog final : public io::LoggerWriter {
 public:
  bool LogEnabled(int) const override { return true; }
  void WriteLogLine(int, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu_);
    logs_.emplace_back(message);
  }
  // Each Write call is stored as one entry and its waiters are woken under the lock. Returning the
  // full size tells the caller that every byte was taken.
  Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(bytes);
    cv_.notify_all();
    return bytes.size();
  }
  // Returns a copy, so a test can read it while the server thread goes on logging.
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Waits (bounded) until n access-log lines were written.
  bool WaitWrites(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate guards against spurious wakeups. The result is false when fewer than n entries
    // exist after 5 seconds.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return writes_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> logs_, writes_;
};

// Packed files for tests, gzip-compressed like the real ones.
class TestBox {
 public:
  // stored_ owns the gzip-compressed content for the lifetime of the TestBox. The entries passed
  // to StaticBox are built from stored_ only after it is complete.
  explicit TestBox(std::map<std::string, std::string> files) {
    for (auto& [name, content] : files) stored_.emplace_back(name, GzipBytes(content));
    std::vector<StaticBox::Entry> entries;
    for (auto& [name, gz] : stored_) entries.push_back({name, gz});
    box_ = std::make_unique<StaticBox>(entries, std::chrono::system_clock::now());
  }
  const StaticBox& Box() const { return *box_; }

 private:
  std::vector<std::pair<std::string, std::string>> stored_;
  std::unique_ptr<StaticBox> box_;
};

class TestServer {
 public:
  // Host and Port are overwritten so the kernel picks a free loopback port. The constructor blocks
  // until the server thread reports that port, or reports 0 if the server returned first.
  TestServer(config::ServerConfig conf, const StaticBox* box) : conf_(std::move(conf)) {
    conf_.Host = "127.0.0.1";
    conf_.Port = 0;
    std::promise<unsigned short> port;
    auto ready = port.get_future();
    // The promise lives on the constructor's stack. This is only sound because the constructor
    // waits in ready.get() until the thread has set it.
    thread_ = std::thread([this, box, &port] {
      ServeHooks hooks;
      hooks.box = box;
      hooks.unregisterMetricsOnExit = true;
      // told ensures the promise is set exactly once: either by the listening hook, or with 0
      // after ServeWithHooks returns without ever listening.
      bool told = false;
      hooks.listening = [&](unsigned short p) {
        told = true;
        port.set_value(p);
      };
      // Blocks this thread for the server's whole run. The result stays in result_ for ResultOf.
      result_ = ServeWithHooks(log_, conf_, *state_, hooks);
      if (!told) port.set_value(0);
    });
    port_ = ready.get();
  }
  ~TestServer() { Stop(); }

  // Safe to call twice, because joinable is false after the first join. SIGINT goes to the whole
  // process. It is sent only when the server listened; with port_ 0 the thread is already past
  // ServeWithHooks and join alone ends it.
  void Stop() {
    if (!thread_.joinable()) return;
    if (port_ != 0) kill(getpid(), SIGINT);
    thread_.join();
  }

  unsigned short Port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  CapturingLog& Log() { return log_; }
  const Result<void>& ResultOf() const { return result_; }

 private:
  config::ServerConfig conf_;
  // Members are constructed before the constructor body starts the thread, so state_ and log_
  // already exist when ServeWithHooks uses them.
  std::unique_ptr<config::StateManager> state_ = config::NewStateManager();
  CapturingLog log_;
  std::thread thread_;
  unsigned short port_ = 0;
  Result<void> result_;
};

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // Gives the first match, or "" when the header is absent. Use Has to tell an absent header from
  // an empty one. Names must be given lower-case.
  std::string Header(const std::string& name) const {
    for (auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
  std::vector<std::string> HeaderValues(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& [k, v] : headers)
      if (k == name) out.push_back(v);
    return out;
  }
  bool Has(const std::string& name) const {
    for (auto& [k, v] : headers)
      if (k == name) return true;
    return false;
  }
};

// Uses one curl easy handle per call. PATH_AS_IS sends dot segments such as /a/../b unchanged, so
// tests control the exact path the server sees.
inline HttpReply Fetch(const std::string& method, const std::string& url,
                       const std::vector<std::string>& headers = {}, const std::string& body = "") {
  HttpReply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  // HEAD goes through NOBODY, because a custom "HEAD" request would leave libcurl waiting for a
  // body.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty()) {
    // POSTFIELDSIZE makes libcurl send exactly body.size() bytes, NULs included, rather than
    // stopping at the first NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  for (auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // The unary + turns the captureless lambda into a plain function pointer, which is what
  // curl_easy_setopt's variadic argument needs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  // Runs once per header line. Lines without a colon, such as the status line and the blank end
  // line, are skipped. "Content-Type: text/html\r\n" becomes ("content-type", "text/html").
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    std::string line(p, s * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      static_cast<HttpReply*>(u)->headers.emplace_back(name, value);
    }
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(c);
  // EXPECT rather than ASSERT, so the test goes on. status stays 0 when no response arrived.
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << method << " " << url;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

inline HttpReply Get(const std::string& url, const std::vector<std::string>& headers = {}) {
  return Fetch("GET", url, headers);
}

}  // namespace lumora::server::testing
