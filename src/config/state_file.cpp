// Reading and writing the state file's version 1, and its mapping to ClusterInfo.
#include "config/state_file.hpp"

#include <fmt/format.h>

namespace lumora::config {

namespace hcl = util::hcl;

namespace {

// This name is filled in by ClusterInfoFromV1 when a stored monitoring block has no
// monitoringClusterName.
constexpr const char* defaultMonitoringClusterName = "tavrik_cluster";

// The escaping is the writer's: backslashes and quotes as EscapeInvalidHCLCharacters does them, and
// control characters as HCL escapes too, which a quoted string could not otherwise hold.
std::string esc(const std::string& text) { return hcl::EscapeString(text); }

// When the key is absent, out keeps its prior value, so struct defaults survive. A present key
// holding another type is an error.
Result<void> readText(const hcl::Value& body, std::string_view key, std::string& out) {
  if (const hcl::Value* v = body.Find(key)) {
    auto s = hcl::AsString(*v);
    if (!s) return s.error();
    out = std::move(*s);
  }
  return {};
}

// As with readText, a missing key leaves out unchanged, which for a fresh struct means nullopt.
Result<void> readOptionalText(const hcl::Value& body, std::string_view key, std::optional<std::string>& out) {
  if (const hcl::Value* v = body.Find(key)) {
    auto s = hcl::AsString(*v);
    if (!s) return s.error();
    out = std::move(*s);
  }
  return {};
}

// Missing keys keep the default; a present non-bool value fails the whole decode.
Result<void> readBool(const hcl::Value& body, std::string_view key, bool& out) {
  if (const hcl::Value* v = body.Find(key)) {
    auto b = hcl::AsBool(*v);
    if (!b) return b.error();
    out = *b;
  }
  return {};
}

// Same pattern for integers, read as 64-bit.
Result<void> readInt(const hcl::Value& body, std::string_view key, std::int64_t& out) {
  if (const hcl::Value* v = body.Find(key)) {
    auto n = hcl::AsInt(*v);
    if (!n) return n.error();
    out = *n;
  }
  return {};
}

// The last block under key, or none.
Result<const hcl::Value*> lastBlock(const hcl::Value& body, std::string_view key) {
  // Label count 0 asks for unlabelled blocks. When a block is repeated, only the last one is used
  // and the earlier ones are ignored.
  auto blocks = hcl::Blocks(body, key, 0);
  if (!blocks) return blocks.error();
  if (blocks->empty()) return static_cast<const hcl::Value*>(nullptr);
  return blocks->back().Body;
}

// Each reader stops at the first error. Keys the block does not hold leave m at its defaults.
Result<void> decodeMonitoring(const hcl::Value& b, HCLMonitoringInfo& m) {
  if (auto r = readBool(b, "isLocal", m.IsLocal); !r) return r;
  if (auto r = readBool(b, "reuseCredentials", m.ReuseCredentials); !r) return r;
  if (auto r = readText(b, "monitoringDatabaseName", m.MonitoringDatabaseName); !r) return r;
  if (auto r = readOptionalText(b, "monitoringClusterName", m.MonitoringClusterName); !r) return r;
  // The port is read inline because readInt writes a plain int64, while this field is optional and
  // must stay nullopt when the key is absent.
  if (const hcl::Value* v = b.Find("port")) {
    auto n = hcl::AsInt(*v);
    if (!n) return n.error();
    m.Port = *n;
  }
  if (auto r = readOptionalText(b, "hostname", m.Hostname); !r) return r;
  if (auto r = readOptionalText(b, "username", m.Username); !r) return r;
  return readOptionalText(b, "password", m.Password);
}

// DecodeHCL requests one label per cluster block, and that label becomes the cluster ID. All other
// fields default when their key is missing.
Result<void> decodeCluster(const hcl::Block& block, clusterInfoV1& c) {
  const hcl::Value& b = *block.Body;
  c.ID = block.Labels.at(0);
  if (auto r = readText(b, "name", c.Name); !r) return r;
  if (auto r = readText(b, "description", c.Description); !r) return r;
  if (auto r = readText(b, "hostname", c.Hostname); !r) return r;
  if (auto r = readInt(b, "port", c.Port); !r) return r;
  if (auto r = readText(b, "profile", c.Profile); !r) return r;
  if (auto r = readBool(b, "websocket", c.WebSocket); !r) return r;
  if (auto r = readBool(b, "websocketSSL", c.WebSocketSSL); !r) return r;
  if (auto r = readBool(b, "kerberosAutologin", c.KerberosAutoLogin); !r) return r;
  // A cluster without a monitoring block keeps Monitoring as nullopt, and that nullopt carries
  // through to ClusterInfo.
  auto monitoring = lastBlock(b, "monitoring");
  if (!monitoring) return monitoring.error();
  if (*monitoring != nullptr) {
    HCLMonitoringInfo m;
    if (auto r = decodeMonitoring(**monitoring, m); !r) return r;
    c.Monitoring = std::move(m);
  }
  // The presence of the samlConfig block is the only stored form of SAMLEnabled.
  auto saml = lastBlock(b, "samlConfig");
  if (!saml) return saml.error();
  if (*saml != nullptr) {
    samlConfig s;
    if (auto r = readText(**saml, "samlAssertionAudience", s.SAMLAssertionAudience); !r) return r;
    if (auto r = readText(**saml, "samlIdpMetadaUrl", s.SAMLIdpMetadaURL); !r) return r;
    c.SAMLConfig = std::move(s);
  }
  return {};
}

// Every required field is written even when empty or zero. Optional monitoring fields appear only
// when set, so reading the file back gives nullopt for them again.
void encodeCluster(hcl::Body& root, const clusterInfoV1& c) {
  hcl::Body& b = root.AddBlock("cluster", esc(c.ID));
  b.AddString("name", esc(c.Name));
  b.AddString("description", esc(c.Description));
  b.AddString("hostname", esc(c.Hostname));
  b.AddInt("port", c.Port);
  b.AddString("profile", esc(c.Profile));
  b.AddBool("websocket", c.WebSocket);
  b.AddBool("websocketSSL", c.WebSocketSSL);
  b.AddBool("kerberosAutologin", c.KerberosAutoLogin);
  if (c.Monitoring) {
    const HCLMonitoringInfo& m = *c.Monitoring;
    hcl::Body& mb = b.AddBlock("monitoring");
    mb.AddBool("isLocal", m.IsLocal);
    mb.AddBool("reuseCredentials", m.ReuseCredentials);
    mb.AddString("monitoringDatabaseName", esc(m.MonitoringDatabaseName));
    if (m.MonitoringClusterName) mb.AddString("monitoringClusterName", esc(*m.MonitoringClusterName));
    if (m.Port) mb.AddInt("port", *m.Port);
    if (m.Hostname) mb.AddString("hostname", esc(*m.Hostname));
    if (m.Username) mb.AddString("username", esc(*m.Username));
    if (m.Password) mb.AddString("password", esc(*m.Password));
  }
  // Both SAML strings are always written, even when empty, because the block's presence alone
  // marks SAML as enabled.
  if (c.SAMLConfig) {
    hcl::Body& sb = b.AddBlock("samlConfig");
    sb.AddString("samlAssertionAudience", esc(c.SAMLConfig->SAMLAssertionAudience));
    sb.AddString("samlIdpMetadaUrl", esc(c.SAMLConfig->SAMLIdpMetadaURL));
  }
}

}  // namespace

// When there is no samlConfig block, the SAML strings become empty and SAMLEnabled is false.
ClusterInfo ClusterInfoFromV1(const clusterInfoV1& s) {
  ClusterInfo c{.ID = s.ID,
                .Name = s.Name,
                .Description = s.Description,
                .Hostname = s.Hostname,
                .Port = s.Port,
                .Profile = s.Profile,
                .WebSocket = s.WebSocket,
                .WebSocketSSL = s.WebSocketSSL,
                .KerberosAutoLogin = s.KerberosAutoLogin,
                .Monitoring = std::nullopt,
                .SAMLEnabled = s.SAMLConfig.has_value(),
                .SAMLAssertionAudience = s.SAMLConfig ? s.SAMLConfig->SAMLAssertionAudience : "",
                .SAMLIdpMetadaURL = s.SAMLConfig ? s.SAMLConfig->SAMLIdpMetadaURL : ""};
  if (s.Monitoring) {
    const HCLMonitoringInfo& m = *s.Monitoring;
    c.Monitoring = MonitoringInfo{
        .IsLocal = m.IsLocal,
        .ReuseCredentials = m.ReuseCredentials,
        .MonitoringDatabaseName = m.MonitoringDatabaseName,
        .MonitoringClusterName = m.MonitoringClusterName.value_or(defaultMonitoringClusterName),
        .Port = m.Port,
        .Hostname = m.Hostname,
        .Username = m.Username,
        .Password = m.Password};
  }
  return c;
}

// Monitoring fields are copied one for one. Because the in-memory cluster name is always filled, a
// file loaded without monitoringClusterName and then saved will contain "tavrik_cluster"
// explicitly.
clusterInfoV1 ClusterInfoToV1(const ClusterInfo& c) {
  clusterInfoV1 s{.ID = c.ID,
                  .Name = c.Name,
                  .Description = c.Description,
                  .Hostname = c.Hostname,
                  .Port = c.Port,
                  .Profile = c.Profile,
                  .WebSocket = c.WebSocket,
                  .WebSocketSSL = c.WebSocketSSL,
                  .KerberosAutoLogin = c.KerberosAutoLogin,
                  .Monitoring = std::nullopt,
                  .SAMLConfig = std::nullopt};
  if (c.Monitoring) {
    const MonitoringInfo& m = *c.Monitoring;
    s.Monitoring = HCLMonitoringInfo{.IsLocal = m.IsLocal,
                                     .ReuseCredentials = m.ReuseCredentials,
                                     .MonitoringDatabaseName = m.MonitoringDatabaseName,
                                     .MonitoringClusterName = m.MonitoringClusterName,
                                     .Port = m.Port,
                                     .Hostname = m.Hostname,
                                     .Username = m.Username,
                                     .Password = m.Password};
  }
  // When SAML is disabled, the audience and metadata URL are dropped and never reach the file.
  if (c.SAMLEnabled) {
    s.SAMLConfig = samlConfig{.SAMLAssertionAudience = c.SAMLAssertionAudience,
                              .SAMLIdpMetadaURL = c.SAMLIdpMetadaURL};
  }
  return s;
}

// Clusters are built into a local vector and assigned only after every block decodes, so any
// failure leaves Clusters as it was.
Result<void> StateFileV1::DecodeHCL(const hcl::Value& doc) {
  auto blocks = hcl::Blocks(doc, "cluster", 1);
  if (!blocks) return blocks.error();
  std::vector<clusterInfoV1> clusters;
  clusters.reserve(blocks->size());
  for (const auto& block : *blocks) {
    clusterInfoV1 c;
    if (auto done = decodeCluster(block, c); !done) return done.error();
    clusters.push_back(std::move(c));
  }
  Clusters = std::move(clusters);
  return {};
}

Result<hcl::Body> StateFileV1::EncodeHCL() const {
  hcl::Body root;
  // Blocks are written in list order, so cluster order survives a save and a reload.
  for (const auto& c : Clusters) encodeCluster(root, c);
  return root;
}

// Only the count is reported, so no cluster field ever appears in this text.
std::string StateFileV1::Describe() const { return fmt::format("StateFileV1{{Clusters:[{} clusters]}}", Clusters.size()); }

const util::VersionedFile& StateFile() {
  // This is a function-local static, built once on first call with C++ thread-safe initialisation.
  // Its one factory makes version 1.
  static const util::VersionedFile file =
      util::DefineVersionedFile({[] { return std::unique_ptr<util::IVersion>(std::make_unique<StateFileV1>()); }});
  return file;
}

}  // namespace lumora::config
