// The state file's stored form: version 1 holds one `cluster "<id>" { ... }` block per cluster,
// with optional `monitoring` and `samlConfig` blocks, and its mapping to and from ClusterInfo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/cluster_info.hpp"
#include "util/versioned_file.hpp"

namespace lumora::config {

struct HCLMonitoringInfo {
  bool IsLocal = false;
  bool ReuseCredentials = false;
  std::string MonitoringDatabaseName;
  std::optional<std::string> MonitoringClusterName;
  std::optional<std::int64_t> Port;
  std::optional<std::string> Hostname;
  std::optional<std::string> Username;
  std::optional<std::string> Password;
};

struct samlConfig {
  std::string SAMLAssertionAudience;
  std::string SAMLIdpMetadaURL;
};

// Texts here are as the file holds them after reading (escapes undone).
struct clusterInfoV1 {
  std::string ID;  // the block's label
  std::string Name;
  std::string Description;
  std::string Hostname;
  std::int64_t Port = 0;
  std::string Profile;
  bool WebSocket = false;
  bool WebSocketSSL = false;
  bool KerberosAutoLogin = false;
  std::optional<HCLMonitoringInfo> Monitoring;
  std::optional<samlConfig> SAMLConfig;
};

// Stored form to memory: a missing monitoring cluster name becomes "tavrik_cluster"; SAMLEnabled
// is whether the samlConfig block is there.
ClusterInfo ClusterInfoFromV1(const clusterInfoV1& stored);
clusterInfoV1 ClusterInfoToV1(const ClusterInfo& c);

class StateFileV1 final : public util::IVersion {
 public:
  std::vector<clusterInfoV1> Clusters;

  Result<void> MigrateFrom(const util::IVersion&) override { return {}; }  // the first version
  int Version() const override { return 1; }
  Result<void> DecodeHCL(const util::hcl::Value& doc) override;
  // Texts are escaped here, so the file always reads back to the same values.
  Result<util::hcl::Body> EncodeHCL() const override;
  std::string Describe() const override;
};

// The process-wide definition of the state file.
const util::VersionedFile& StateFile();

}  // namespace lumora::config
