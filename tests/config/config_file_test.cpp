/*
 * Loads configuration files through LoadConfigFileFromPath from an in-memory filesystem. One test
 * writes every supported key in HCL, with mixed-case names and one unknown key, and expects the
 * full ConfigFile. It then expects the same record from the equivalent JSON file. The other test
 * shows that an empty file yields a default ConfigFile, and that read and parse failures carry a
 * fixed prefix naming the step that failed.
 */
#include "config/config_file.hpp"

#include <gtest/gtest.h>

#include "util/mem_fs.hpp"

namespace lumora::config {
namespace {

TEST(ConfigFile, ReadsEveryKeyWithoutRegardToCase) {
  util::MemFs fs;
  // Key names are matched without regard to case, as with tlsversions and ENABLEHTTP2, and the
  // unknown misspelt key is ignored rather than rejected.
  fs.Put("/c.hcl",
         "host = \"127.0.0.1\"\nport = 9000\nstatePath = \"/s.hcl\"\nlogPath = \"/l.log\"\n"
         "disableClusterMutations = true\ndisableUpgradeNotifications = true\nmanagedService = true\n"
         "jwtSecret = \"k\"\nrootRedirect = \"/r\"\nHTTPSCertificateFile = \"/c.pem\"\n"
         "HTTPSCertificateKeyFile = \"/k.pem\"\ntlsversions = [\"TLSv1.2\", \"TLSv1.3\"]\n"
         "TLSCipherSuites = [\"a\"]\nENABLEHTTP2 = true\nBaseURL = \"/b/\"\ndisableUITelemetry = true\n"
         "disableAddNewClusterUI = true\ncorsAllowedOrigins = [\"https://a.example\"]\nmisspelt = 1\n");
  auto got = LoadConfigFileFromPath(fs, "/c.hcl");
  ASSERT_TRUE(got) << got.error().Message();
  const ConfigFile want{.Host = "127.0.0.1",
                        .Port = 9000,
                        .StatePath = "/s.hcl",
                        .LogPath = "/l.log",
                        .DisableClusterMutations = true,
                        .DisableUpgradeNotifications = true,
                        .ManagedService = true,
                        .JWTSecret = "k",
                        .RootRedirect = "/r",
                        .HTTPSCertificateFile = "/c.pem",
                        .HTTPSCertificateKeyFile = "/k.pem",
                        .TLSVersions = {"TLSv1.2", "TLSv1.3"},
                        .TLSCipherSuites = {"a"},
                        .EnableHTTP2 = true,
                        .BaseURL = "/b/",
                        .DisableUITelemetry = true,
                        .DisableAddNewClusterUI = true,
                        .CORSAllowedOrigins = {"https://a.example"}};
  EXPECT_EQ(*got, want);

  // The JSON form of the same keys gives the same record.
  fs.Put("/c.json",
         R"({"host":"127.0.0.1","port":9000,"statePath":"/s.hcl","logPath":"/l.log","disableClusterMutations":true,)"
         R"("disableUpgradeNotifications":true,"managedService":true,"jwtSecret":"k","rootRedirect":"/r",)"
         R"("HTTPSCertificateFile":"/c.pem","HTTPSCertificateKeyFile":"/k.pem","TLSVersions":["TLSv1.2","TLSv1.3"],)"
         R"("TLSCipherSuites":["a"],"EnableHTTP2":true,"BaseURL":"/b/","disableUITelemetry":true,)"
         R"("disableAddNewClusterUI":true,"corsAllowedOrigins":["https://a.example"]})");
  auto json = LoadConfigFileFromPath(fs, "/c.json");
  ASSERT_TRUE(json) << json.error().Message();
  // The JSON body uses different casing for some keys but must give the same record as the HCL
  // file.
  EXPECT_EQ(*json, want);
}

TEST(ConfigFile, EmptyFileChangesNothingAndFaultsAreExplained) {
  util::MemFs fs;
  fs.Put("/empty.hcl", "");
  // Dereferences the result without checking it, so an empty file must load successfully.
  EXPECT_EQ(*LoadConfigFileFromPath(fs, "/empty.hcl"), ConfigFile{});

  struct Case { const char* content; std::string wantPrefix; };
  // A null content means no file is put, which gives a read error naming the path. A string port,
  // a missing value and a string where a list belongs are parse errors, and the first of these
  // reports its position.
  const Case cases[] = {
      {nullptr, "could not read configuration file /c.hcl: "},
      {"port = \"x\"\n", "could not load configuration file: invalid HCL: At 1:8"},
      {"host = \n", "could not load configuration file: invalid HCL: "},
      {"TLSVersions = \"TLSv1.2\"\n", "could not load configuration file: invalid HCL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    // Each case gets a fresh filesystem, so a file from one case cannot satisfy another.
    util::MemFs f;
    if (c.content) f.Put("/c.hcl", c.content);
    auto got = LoadConfigFileFromPath(f, "/c.hcl");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().substr(0, c.wantPrefix.size()), c.wantPrefix) << got.error().Message();
  }
}

}  // namespace
}  // namespace lumora::config
