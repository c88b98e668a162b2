// SAML sign-on for clusters that use it: "saml-login" sends the browser to the cluster's identity
// provider, "saml-assert" takes the provider's response and hands it to the web interface in the
// index page. The response itself is not checked here; the database checks it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/handler.hpp"
#include "server/saml/metadata_fetch.hpp"

namespace lumora::io {
class Logger;
}
namespace lumora::config {
struct ServerConfig;
class IStateManager;
}  // namespace lumora::config

namespace lumora::server {

class StaticBox;
namespace saml {
struct ServiceProvider;
}

// A pending sign-on that no response claims within this time is dropped.
inline constexpr std::chrono::minutes pendingSignOnTTL{10};
inline constexpr int samlKeyBits = 4096;

struct samlLogin {
  std::string clusterID;
  std::string user;
  std::shared_ptr<const saml::ServiceProvider> samlSP;  // kept with the entry; not used after the start
};

// Pending sign-ons by relay state, under one lock. A relay state is used once.
class SAMLRequests {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SAMLRequests(Clock::duration ttl = pendingSignOnTTL) : ttl_(ttl) {}

  // Replaces an entry with the same relay state.
  void Put(const std::string& relayState, samlLogin login, Clock::time_point now = Clock::now());
  // Removes and gives the entry; nothing when absent or expired.
  std::optional<samlLogin> Take(const std::string& relayState, Clock::time_point now = Clock::now());
  std::size_t Size();

 private:
  void dropExpired(Clock::time_point now);  // caller holds mu_

  struct Entry {
    samlLogin login;
    Clock::time_point started;
  };
  Clock::duration ttl_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide table.
SAMLRequests& samlRequests();

struct SAMLDeps {
  io::Logger& log;
  config::IStateManager& state;
  const config::ServerConfig& conf;
  const StaticBox& box;  // holds the index template
  SAMLRequests& pending;
  std::string apiRoot;  // the base URL followed by "api"; the assertion consumer is apiRoot + "/saml-assert"
  int keyBits = samlKeyBits;
  saml::FetchLimits fetch;
};

Handler samlLoginHandler(SAMLDeps deps);
Handler samlAssertHandler(SAMLDeps deps);

}  // namespace lumora::server
