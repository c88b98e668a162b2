/*
 * Picks the effective host and port. Each resolver walks its candidates in order and keeps the
 * current value when none of them is set.
 */
#include "config/server.hpp"

namespace lumora::config {

ServerConfig NewServerConfig() { return ServerConfig{}; }

void ServerConfig::ResolveHost(const std::vector<std::string>& hosts) {
  for (const auto& h : hosts) {
    if (!h.empty()) {
      Host = h;
      return;
    }
  }
}

void ServerConfig::ResolvePort(const std::vector<int>& ports) {
  for (int p : ports) {
    if (p != 0) {
      Port = p;
      return;
    }
  }
}

}  // namespace lumora::config
