// A tiny HTTP/1.1 server on 127.0.0.1 for the sign-on tests: answers GETs from a table of paths,
// one connection at a time, and closes each connection after its answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/free_port.hpp"

namespace lumora::server::testing {

// Path lookup is an exact match on the request-target as sent, so a query string must be part of
// the key given to Set.
class FakeIdP {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  // The zeroed address leaves port 0, so the kernel picks a free loopback port; getsockname reads
  // it back into port_ before listen, so URL() and Port() are usable as soon as the constructor
  // returns.
  FakeIdP() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // The serving thread starts last, after fd_ is bound and listening.
    thread_ = std::thread([this] { serve(); });
  }
  // stopping_ is set before the socket is shut down, so the failing accept in serve() is read as a
  // stop rather than retried; join then waits for any connection in progress to finish.
  ~FakeIdP() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  // Safe to call while serving because mu_ guards replies_ against the serving thread; a later Set
  // for the same path replaces the earlier reply.
  void Set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Port() const { return port_; }
  // Counts every accepted connection, including ones whose request arrived empty or cut short.
  int Requests() const { return requests_; }

  // A loopback port that nothing listens on (bound, never listening, then closed).
  static int ClosedPort() { return lumora::testing::FreeLoopbackPort(); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::string req;
      char buf[4096];
      // Reads only until the blank line that ends the headers; any request body is left unread.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      std::string path;
      // The path is the text between the first and second space of the request line, e.g. "GET /ok
      // HTTP/1.1" gives "/ok"; with no second space, substr clamps and takes the rest.
      if (auto sp = req.find(' '); sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      // Paths never given to Set are answered 404 with "not found".
      Reply reply{404, "not found"};
      {
        std::lock_guard lock(mu_);
        if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
      }
      // Every reply uses the reason phrase "X" and Content-Type application/xml, whatever its
      // status.
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/xml\r\n" +
                        "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                        reply.body;
      std::size_t sent = 0;
      while (sent < out.size()) {
        // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test process.
        ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      // After the write side is shut, drain until the peer closes, so the client reads the whole
      // reply before close.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on one thread while serve() reads it on the serving
  // thread.
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::thread thread_;
};

// Metadata of an identity provider with the given single sign-on services (binding, location).
inline std::string IdPMetadataXML(const std::vector<std::pair<std::string, std::string>>& services,
                                  const std::string& entityID = "https://idp.example/") {
  // entityID, binding and location are pasted in without XML escaping.
  std::string xml = "<?xml version=\"1.0\"?>\n<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
                    "entityID=\"" + entityID + "\"><md:IDPSSODescriptor "
                    "protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">";
  for (const auto& [binding, location] : services)
    xml += "<md:SingleSignOnService Binding=\"" + binding + "\" Location=\"" + location + "\"/>";
  return xml + "</md:IDPSSODescriptor></md:EntityDescriptor>";
}

}  // namespace lumora::server::testing
