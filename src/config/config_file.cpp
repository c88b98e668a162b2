// Reading the configuration file.
#include "config/config_file.hpp"

#include <fmt/format.h>

#include "util/hcl/reader.hpp"

namespace lumora::config {

namespace hcl = util::hcl;

namespace {

// An absent key leaves out at its default. If read fails, out is not assigned, and the conversion
// error is returned as is.
template <class T, class Read>
Result<void> field(const hcl::Value& doc, std::string_view key, T& out, Read read) {
  const hcl::Value* v = doc.Find(key);
  if (v == nullptr) return {};
  auto got = read(*v);
  if (!got) return got.error();
  out = std::move(*got);
  return {};
}

Result<void> text(const hcl::Value& d, std::string_view k, std::string& out) { return field(d, k, out, hcl::AsString); }
Result<void> flag(const hcl::Value& d, std::string_view k, bool& out) { return field(d, k, out, hcl::AsBool); }
Result<void> texts(const hcl::Value& d, std::string_view k, std::vector<std::string>& out) {
  return field(d, k, out, hcl::AsStringList);
}

Result<void> decode(const hcl::Value& d, ConfigFile& c) {
  // The braced list evaluates every call, left to right, before the loop checks any result. So
  // every present key is read into c even when an earlier one failed. Keys are looked up with the
  // exact spellings written here.
  for (auto r : {text(d, "host", c.Host), field(d, "port", c.Port, hcl::AsInt), text(d, "statePath", c.StatePath),
                 text(d, "logPath", c.LogPath), flag(d, "disableClusterMutations", c.DisableClusterMutations),
                 flag(d, "disableUpgradeNotifications", c.DisableUpgradeNotifications),
                 flag(d, "managedService", c.ManagedService), text(d, "jwtSecret", c.JWTSecret),
                 text(d, "rootRedirect", c.RootRedirect), text(d, "HTTPSCertificateFile", c.HTTPSCertificateFile),
                 text(d, "HTTPSCertificateKeyFile", c.HTTPSCertificateKeyFile),
                 texts(d, "TLSVersions", c.TLSVersions), texts(d, "TLSCipherSuites", c.TLSCipherSuites),
                 flag(d, "EnableHTTP2", c.EnableHTTP2), text(d, "BaseURL", c.BaseURL),
                 flag(d, "disableUITelemetry", c.DisableUITelemetry),
                 flag(d, "disableAddNewClusterUI", c.DisableAddNewClusterUI),
                 texts(d, "corsAllowedOrigins", c.CORSAllowedOrigins)}) {
    if (!r) return r;  // the first field, in declaration order, that does not fit
  }
  return {};
}

}  // namespace

// Syntax errors and field-conversion errors get the same wrapper message. A ConfigFile is returned
// only when every present key converts.
Result<ConfigFile> ParseConfigFile(std::string_view textIn) {
  auto doc = hcl::Parse(textIn);
  if (!doc) return doc.error().Wrap("could not load configuration file: invalid HCL");
  ConfigFile c;
  if (auto done = decode(*doc, c); !done) return done.error().Wrap("could not load configuration file: invalid HCL");
  return c;
}

// Only read failures name the path; parse errors from ParseConfigFile do not.
Result<ConfigFile> LoadConfigFileFromPath(util::Fs& fs, const std::string& path) {
  auto bytes = fs.ReadFile(path);
  if (!bytes) return bytes.error().Wrap(fmt::format("could not read configuration file {}", path));
  return ParseConfigFile(*bytes);
}

}  // namespace lumora::config
