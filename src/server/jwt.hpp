// Resolving which database endpoint a proxy request names: a stored cluster id, a test connection
// by host and port, or a signed connection token (compact JWT, HMAC only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/cluster_info.hpp"
#include "util/error.hpp"

namespace lumora::config {
struct ServerConfig;
class IStateManager;
}  // namespace lumora::config

namespace lumora::server {

// One-letter profile code of a connection token ("d", "s"; anything else is production).
using JWTProfile = std::string;

// The claims of a connection token; claims other than these and the two time claims are ignored.
struct JWTConnectionDetails {
  std::string Name;      // "nam"
  std::string User;      // "usr": decoded, not used
  std::string Endpoint;  // "end": "host" or "host:port"
  JWTProfile Profile;    // "env"
  std::optional<double> ExpiresAt;  // "exp", seconds since 1970-01-01 UTC
  std::optional<double> NotBefore;  // "nbf"

  // The time claims: refused from "exp" on and before "nbf". nowUnix defaults to the clock.
  Result<void> Valid(std::optional<double> nowUnix = std::nullopt) const;
};

// The decoded query of a proxy request, in order; of each key only the first value counts.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct HostPort {
  std::string Hostname;
  std::int64_t Port = 0;
};

Result<HostPort> GetHostnamePort(config::IStateManager& state, const QueryParams& params,
                                 const config::ServerConfig& conf);

// Whether raw parses as a connection token (known "alg", claims decode); the signature is not checked.
bool IsValidClusterJWT(std::string_view raw);

// Verifies the token with secret (its bytes are the HMAC key) and builds the one-request cluster record.
Result<config::ClusterInfo> ClusterInfoFromJWT(std::string_view secret, std::string_view raw);

// The compact-form parser under the two calls above, exposed for tests and fuzzing. verifyWith unset:
// parse only. nowUnix unset: the clock.
Result<JWTConnectionDetails> ParseConnectionToken(std::string_view raw, const std::string* verifyWith,
                                                  std::optional<double> nowUnix = std::nullopt);

}  // namespace lumora::server
