// ClusterInfo: one cluster's connection profile as held in memory and sent over the JSON API,
// its validation rules, and its JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace lumora::config {

// "DEVELOPMENT", "STAGING" and "PRODUCTION" are the values we make ourselves; the API accepts any
// text within ProfileMaxLength.
using ClusterProfile = std::string;

// Lengths count bytes of UTF-8; the messages call them characters.
inline constexpr std::size_t IDMaxLength = 64;
inline constexpr std::size_t NameMaxLength = 40;
inline constexpr std::size_t DescriptionMaxLength = 100;
inline constexpr std::size_t ProfileMaxLength = 20;

// Where a cluster's monitoring data lives. Present empty text counts as present.
struct MonitoringInfo {
  bool IsLocal = false;
  bool ReuseCredentials = false;
  std::string MonitoringDatabaseName;
  std::optional<std::string> MonitoringClusterName;
  std::optional<std::int64_t> Port;
  std::optional<std::string> Hostname;
  std::optional<std::string> Username;
  std::optional<std::string> Password;

  bool operator==(const MonitoringInfo&) const = default;
};

struct ClusterInfo {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Hostname;
  std::int64_t Port = 0;
  ClusterProfile Profile;
  bool WebSocket = false;
  bool WebSocketSSL = false;
  bool KerberosAutoLogin = false;
  std::optional<MonitoringInfo> Monitoring;
  bool SAMLEnabled = false;
  // Only ever from the state file: never written to JSON nor read from it.
  std::string SAMLAssertionAudience;
  std::string SAMLIdpMetadaURL;

  // Nothing when valid; otherwise the first broken rule.
  Result<void> Validate() const;

  bool operator==(const ClusterInfo&) const = default;
};

// Compact JSON, keys in field order, absent optionals as null, "<", ">", "&", U+2028 and U+2029
// written as \u escapes so the text is safe inside HTML.
std::string ToJSON(const ClusterInfo& c);
std::string ToJSON(const std::vector<ClusterInfo>& list);  // a JSON array of ToJSON(c)
// A JSON string literal with the same HTML-safe escaping, for callers building a larger document.
std::string QuoteJSON(std::string_view text);

// Decodes the first JSON value of body into a fresh record; data after it is not read. Keys match a
// field exactly, else without regard to case; unknown keys are ignored; null leaves a field as is.
// An empty body gives the error "EOF".
Result<ClusterInfo> ClusterInfoFromJSON(std::string_view body);

}  // namespace lumora::config
