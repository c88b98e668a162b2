/*
 * Exercises InitEnvFromOptions and the path resolution behind it, using an in-memory filesystem,
 * memory writers and the TAVRIK_LUMORA_CONFIG variable. World wires one Env to its own filesystem,
 * server config, paths, I/O manager and state manager, with the option path flags bound to that
 * filesystem, and Init runs the whole start-up. The tests cover the precedence used to choose the
 * config, log and state files, and how flags, the file and defaults combine into ServerConfig.
 * They also cover the rejection messages for bad TLS and base URL settings, opening the log for
 * appending, and loading, linking and probing the state file.
 */
#include "config/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "io/manager.hpp"
#include "io/reader.hpp"
#include "io/writer.hpp"
#include "util/mem_fs.hpp"
#include "util/paths.hpp"

namespace lumora::config {
namespace {

constexpr const char* root = "/opt/lumora";

// Sets or clears TAVRIK_LUMORA_CONFIG for one test.
struct ConfigEnvVar {
  // A null value unsets the variable so the test sees no outside setting; an empty string sets it
  // to empty, which is a separate case.
  explicit ConfigEnvVar(const char* value) {
    if (value) {
      ::setenv("TAVRIK_LUMORA_CONFIG", value, 1);
    } else {
      ::unsetenv("TAVRIK_LUMORA_CONFIG");
    }
  }
  // Unsets on destruction rather than restoring any earlier value, so the variable is clear after
  // each test or case.
  ~ConfigEnvVar() { ::unsetenv("TAVRIK_LUMORA_CONFIG"); }
};

struct World {
  util::MemFs fs;
  ServerConfig conf = NewServerConfig();
  Paths paths = NewPaths(root);
  std::shared_ptr<io::MemoryWriter> out = std::make_shared<io::MemoryWriter>();
  std::shared_ptr<io::MemoryWriter> log = std::make_shared<io::MemoryWriter>();
  io::Manager io{std::make_shared<io::StringReader>(""), out, log};
  StateManager state;
  // Env takes references to the members declared above it, so their declaration order matters.
  Env env{conf, paths, io, fs, state, "1.0.0", "abc"};
  EnvOptions opts;

  World() {
    // Binds the config and state path flags to fs, so paths given to Set are looked up in the
    // in-memory filesystem.
    opts.ConfigPath.SetFs(fs);
    opts.StatePath.SetFs(fs);
  }
  Result<void> Init() { return InitEnvFromOptions(env, opts); }
};

// A minimal state file with one valid cluster, used to show loading and linking.
const char* const oneCluster = "version = 1\n\ncluster \"c\" {\n  name = \"n\"\n  hostname = \"h\"\n}\n";

TEST(InitEnvFromOptions, WithNothingAnywhereRunsOnDefaultsInMemory) {
  ConfigEnvVar unset(nullptr);
  World w;
  ASSERT_TRUE(w.Init());
  // With no flag, no variable and no candidate file, all three paths stay empty and the built-in
  // defaults apply.
  EXPECT_EQ(w.paths.ConfigPath, "");
  EXPECT_EQ(w.paths.LogPath, "");
  EXPECT_EQ(w.paths.StatePath, "");
  EXPECT_EQ(w.conf.Host, "0.0.0.0");
  EXPECT_EQ(w.conf.Port, 8080);
  EXPECT_EQ(w.conf.BaseURL, "/");
  EXPECT_TRUE(w.conf.AllowClusterMutations);
  EXPECT_TRUE(w.conf.CORSAllowedOrigins.empty());
  EXPECT_NE(w.log->String().find("Failed to locate state file, cluster info will not be persisted.\n"),
            std::string::npos)
      << w.log->String();
  // A verbosity of 0 plus one enables verbose logging but not debug.
  EXPECT_TRUE(w.io.LogEnabled(io::levelVerbose));
  EXPECT_FALSE(w.io.LogEnabled(io::levelDebug));
  ASSERT_TRUE(w.state.Transaction([](std::vector<ClusterInfo> l) -> Result<std::vector<ClusterInfo>> { return l; }));
  // The in-memory state accepts a transaction, and nothing is written to the filesystem.
  EXPECT_TRUE(w.fs.List().empty());
}

TEST(InitEnvFromOptions, VerbosityIsTheCountPlusOne) {
  ConfigEnvVar unset(nullptr);
  World w;
  w.opts.Verbosity = 2;
  ASSERT_TRUE(w.Init());
  // 2 + 1 reaches the silly level.
  EXPECT_TRUE(w.io.LogEnabled(io::levelSilly));
}

TEST(InitEnvFromOptions, ChoosesTheConfigurationFileByPrecedence) {
  struct Case {
    const char* name;
    bool flag;              // --config /flag.hcl
    const char* envVar;     // TAVRIK_LUMORA_CONFIG, nullptr: unset
    bool candidate;         // /etc/tavrik/tavrik-lumora.hcl exists
    std::string want;       // the chosen file's port, or the error's text
  };
  // Precedence runs flag, then variable, then the standard candidates, then defaults. A variable
  // naming a missing file is an error even when a candidate exists, but with the flag set the
  // missing variable does not matter.
  const Case cases[] = {
      {"flag beats the variable", true, "/env.hcl", true, "1"},
      {"flag beats a missing variable", true, "/missing.hcl", true, "1"},
      {"variable beats the standard places", false, "/env.hcl", true, "2"},
      {"missing variable fails even with a standard file", false, "/missing.hcl", true,
       "Failed to locate config file: `/missing.hcl`"},
      {"standard place", false, nullptr, true, "3"},
      {"nothing: defaults", false, nullptr, false, "8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnvVar var(c.envVar);
    World w;
    // Each source holds a different port, so the resulting port identifies which file was read; 2,
    // for example, means the variable's file.
    w.fs.Put("/flag.hcl", "port = 1\n");
    w.fs.Put("/env.hcl", "port = 2\n");
    if (c.candidate) w.fs.Put("/etc/tavrik/tavrik-lumora.hcl", "port = 3\n");
    if (c.flag) ASSERT_TRUE(w.opts.ConfigPath.Set("/flag.hcl"));
    auto done = w.Init();
    // Success yields the port and failure yields the message, so one string field covers both
    // outcomes.
    EXPECT_EQ(done ? std::to_string(w.conf.Port) : done.error().Message(), c.want);
  }
}

TEST(InitEnvFromOptions, AnEmptyVariableNamesTheWorkingDirectory) {
  // An empty variable resolves to the working directory, which exists as a directory, so reading
  // it as a file fails.
  ConfigEnvVar empty("");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  World w;
  ASSERT_TRUE(w.fs.MkdirAll(cwd, 0755));
  auto done = w.Init();
  ASSERT_FALSE(done);
  // The expected path is cleaned with CleanPath so it matches the form in the error message.
  const std::string want = std::string("could not read configuration file ") + util::CleanPath(cwd) + ": ";
  EXPECT_EQ(done.error().Message().substr(0, want.size()), want) << done.error().Message();
}

TEST(InitEnvFromOptions, HostAndPortComeFromFlagThenFileThenDefault) {
  ConfigEnvVar unset(nullptr);
  struct Case { const char* file; std::string host; int port; std::string want; };
  // An empty host or a port of 0 in the options counts as unset, and so does port 0 in the file,
  // which falls through to 8080.
  const Case cases[] = {
      {"", "", 0, "0.0.0.0:8080"},
      {"host = \"10.0.0.1\"\nport = 9000\n", "", 0, "10.0.0.1:9000"},
      {"host = \"10.0.0.1\"\nport = 9000\n", "127.0.0.1", 7000, "127.0.0.1:7000"},
      {"port = 0\n", "", 0, "0.0.0.0:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    World w;
    w.fs.Put("/c.hcl", c.file);
    ASSERT_TRUE(w.opts.ConfigPath.Set("/c.hcl"));
    w.opts.Host = c.host;
    w.opts.Port = c.port;
    ASSERT_TRUE(w.Init());
    EXPECT_EQ(w.conf.Host + ":" + std::to_string(w.conf.Port), c.want);
  }
}

TEST(InitEnvFromOptions, CopiesTheFileIntoServerConfig) {
  ConfigEnvVar unset(nullptr);
  World w;
  w.fs.Put("/c.hcl",
           "disableClusterMutations = true\ndisableUpgradeNotifications = true\nmanagedService = true\n"
           "jwtSecret = \"k\"\nrootRedirect = \"/r\"\nHTTPSCertificateFile = \"/c.pem\"\n"
           "HTTPSCertificateKeyFile = \"/k.pem\"\nTLSVersions = [\"TLSv1.2\", \"TLSv1.3\"]\nEnableHTTP2 = true\n"
           "BaseURL = \"/base/\"\ndisableUITelemetry = true\ndisableAddNewClusterUI = true\n"
           "corsAllowedOrigins = [\"https://a.example\", \"http://b.example:8080\"]\n");
  ASSERT_TRUE(w.opts.ConfigPath.Set("/c.hcl"));
  ASSERT_TRUE(w.Init());
  EXPECT_FALSE(w.conf.AllowClusterMutations);
  EXPECT_TRUE(w.conf.DisableUpgradeNotifications);
  EXPECT_TRUE(w.conf.ManagedService);
  EXPECT_EQ(w.conf.JWTSecret, "k");
  EXPECT_EQ(w.conf.RootRedirect, "/r");
  // Both certificate files being set makes HTTPSEnabled true.
  EXPECT_TRUE(w.conf.HTTPSEnabled());
  // The listed TLSv1.2 and TLSv1.3 become the minimum and maximum versions.
  EXPECT_EQ(w.conf.MinTLSVersion, util::tls::TLSv12);
  EXPECT_EQ(w.conf.MaxTLSVersion, util::tls::TLSv13);
  EXPECT_TRUE(w.conf.EnableHTTP2);
  EXPECT_EQ(w.conf.BaseURL, "/base/");
  EXPECT_TRUE(w.conf.DisableUITelemetry);
  EXPECT_TRUE(w.conf.DisableAddNewClusterUI);
  EXPECT_EQ(w.conf.CORSAllowedOrigins, (std::vector<std::string>{"https://a.example", "http://b.example:8080"}));
  EXPECT_NE(w.log->String().find("Minimum/Maximum TLS versions: TLSv1.2/TLSv1.3\n"), std::string::npos)
      << w.log->String();
}

TEST(InitEnvFromOptions, RefusesBadSettingsWithTheirMessages) {
  ConfigEnvVar unset(nullptr);
  const std::string https = "HTTPSCertificateFile = \"/c.pem\"\nHTTPSCertificateKeyFile = \"/k.pem\"\n";
  const std::string notHTTPS =
      "TLSVersions, TLSCipherSuites, and EnableHTTP2 properties may not be used when HTTPS is not enabled";
  struct Case { std::string file; std::string want; };  // want: "" for success
  // TLS options are refused unless both certificate files are set, as the first case has only one.
  // Bad version names are reported lower-cased, each on its own line. Cipher suites are refused
  // when only TLSv1.3 is allowed, and base URLs need both a leading and a trailing slash.
  const Case cases[] = {
      {"EnableHTTP2 = true\nHTTPSCertificateFile = \"/c.pem\"\n", notHTTPS},
      {"TLSVersions = [\"TLSv1.2\"]\n", notHTTPS},
      {"TLSCipherSuites = [\"x\"]\n", notHTTPS},
      {https + "EnableHTTP2 = true\n", ""},
      {https + "TLSVersions = [\"TLSv1.4\", \"SSLv3\"]\n",
       "Errors parsing TLS versions. Example of a valid format: [\"TLSv1.1\", \"TLSv1.2\"]: TLS version tlsv1.4 is "
       "not supported\nTLS version sslv3 is not supported"},
      {https + "TLSVersions = [\"TLSv1.3\"]\nTLSCipherSuites = [\"nope\"]\n",
       "TLS cipher suite cannot be specified for TLSv1.3"},
      {https + "TLSCipherSuites = [\"aes128-sha\"]\n", "Unsupported TLS cipher suite: aes128-sha"},
      {"BaseURL = \"/\"\n", ""},
      {"BaseURL = \"/a/b/\"\n", ""},
      {"BaseURL = \"/a\"\n", "baseURL must start and end with '/'"},
      {"BaseURL = \"a/\"\n", "baseURL must start and end with '/'"},
      {"port = \"x\"\n", "could not load configuration file: invalid HCL: At 1:8: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    World w;
    w.fs.Put("/c.hcl", c.file);
    ASSERT_TRUE(w.opts.ConfigPath.Set("/c.hcl"));
    auto done = w.Init();
    const std::string got = done ? "" : done.error().Message();
    // A trailing * marks a prefix match, because the parser's message continues with detail that
    // is not fixed here.
    if (!c.want.empty() && c.want.back() == '*') {
      EXPECT_EQ(got.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(InitEnvFromOptions, OpensTheLogFileForAppending) {
  ConfigEnvVar unset(nullptr);
  World w;
  // The existing content must survive, which shows the file is appended to rather than truncated.
  w.fs.Put("/var/log/l.log", "earlier\n", 0600);
  ASSERT_TRUE(w.opts.LogPath.Set("/var/log/l.log"));
  ASSERT_TRUE(w.Init());
  EXPECT_EQ(w.paths.LogPath, "/var/log/l.log");
  const std::string content = w.fs.Get("/var/log/l.log").value_or("");
  EXPECT_EQ(content.substr(0, 8), "earlier\n");
  EXPECT_NE(content.find("Log Opened\n"), std::string::npos) << content;
  // Output and log lines now reach the file too.
  ASSERT_TRUE(w.io.Write("output line\n"));
  EXPECT_NE(w.fs.Get("/var/log/l.log")->find("output line\n"), std::string::npos);

  World fresh;
  ASSERT_TRUE(fresh.opts.LogPath.Set("/new.log"));
  ASSERT_TRUE(fresh.Init());
  // A log file that Init creates gets mode 0644.
  EXPECT_EQ(fresh.fs.ModeOf("/new.log").value_or(0), 0644u);
}

TEST(InitEnvFromOptions, AConfiguredLogPathCountsOnlyWhenTheFileExists) {
  ConfigEnvVar unset(nullptr);
  World w;
  // A log path from the config file is used only when that file already exists; unlike a flag
  // path, it is not created.
  w.fs.Put("/c.hcl", "logPath = \"/var/log/missing.log\"\n");
  ASSERT_TRUE(w.opts.ConfigPath.Set("/c.hcl"));
  ASSERT_TRUE(w.Init());
  EXPECT_EQ(w.paths.LogPath, "");
  EXPECT_FALSE(w.fs.Get("/var/log/missing.log"));
}

TEST(InitEnvFromOptions, ExplainsALogFileThatCannotBeOpened) {
  ConfigEnvVar unset(nullptr);
  World w;
  // The fault hook makes opening this one path fail with EACCES, and every other operation
  // proceeds.
  w.fs.Fault = [](std::string_view op, const std::string& path) -> std::optional<int> {
    if (op == "open" && path == "/ro/l.log") return EACCES;
    return std::nullopt;
  };
  ASSERT_TRUE(w.opts.LogPath.Set("/ro/l.log"));
  auto done = w.Init();
  ASSERT_FALSE(done);
  // The message wraps the system's text for EACCES between fixed lines of guidance.
  EXPECT_EQ(done.error().Message(),
            "\nTavrik failed to open the lumora log file. Opening the log file at \"/ro/l.log\" failed:\n\topen "
            "/ro/l.log: Permission denied\nPlease specify another log file which is writable by the user running "
            "Tavrik Lumora, or delete the file at \"/ro/l.log\".\nTavrik Lumora does not require a log file for "
            "operation and will always output its entire log to stdout/stderr");
}

TEST(InitEnvFromOptions, LinksAndLoadsTheStateFile) {
  ConfigEnvVar unset(nullptr);
  World w;
  // The statePath from the config file is followed because that file exists.
  w.fs.Put("/c.hcl", "statePath = \"/data/state.hcl\"\n");
  w.fs.Put("/data/state.hcl", oneCluster);
  ASSERT_TRUE(w.opts.ConfigPath.Set("/c.hcl"));
  ASSERT_TRUE(w.Init());
  EXPECT_EQ(w.paths.StatePath, "/data/state.hcl");
  ASSERT_EQ(w.state.Read().size(), 1u);
  // Linked: a transaction rewrites the file.
  ASSERT_TRUE(w.state.Transaction([](std::vector<ClusterInfo>) -> Result<std::vector<ClusterInfo>> {
    return std::vector<ClusterInfo>{};
  }));
  // Emptying the list rewrites the file with only the version header.
  EXPECT_EQ(*w.fs.Get("/data/state.hcl"), "version = 1\n\n\n");
}

TEST(InitEnvFromOptions, StateFileFaultsEndStartUp) {
  ConfigEnvVar unset(nullptr);
  {
    World w;
    // A cluster without a hostname makes loading fail with the validation message, which ends
    // Init.
    w.fs.Put("/s.hcl", "cluster \"c\" {\n  name = \"n\"\n}\n");
    ASSERT_TRUE(w.opts.StatePath.Set("/s.hcl"));
    auto done = w.Init();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "the cluster hostname cannot be empty");
  }
  {
    World w;
    w.fs.Put("/s.hcl", oneCluster);
    ASSERT_TRUE(w.opts.StatePath.Set("/s.hcl"));
    // The fault is installed after Put, so the file is still found and loaded, and only the open
    // of the writability probe fails.
    w.fs.Fault = [](std::string_view op, const std::string& path) -> std::optional<int> {
      if (op == "open" && path == "/s.hcl") return EACCES;
      return std::nullopt;
    };
    auto done = w.Init();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "open /s.hcl: Permission denied");
    EXPECT_EQ(w.state.Read().size(), 1u);  // loaded before the probe
    // The failure is also logged, while Init returns the bare open error.
    EXPECT_NE(w.log->String().find("Cannot write to state file: /s.hcl\n"), std::string::npos) << w.log->String();
  }
}

TEST(ResolvePaths, WarnsWhenSeveralFilesAreFoundAndUsesTheFirst) {
  ConfigEnvVar unset(nullptr);
  World w;
  w.fs.Put("/etc/tavrik/tavrik-lumora.hcl", "");
  w.fs.Put("/etc/orvanthe/orvanthedb-lumora.hcl", "");
  // Two candidates exist, so the first in candidate order is used and a warning listing both goes
  // to the output writer.
  ASSERT_TRUE(w.Init());
  EXPECT_EQ(w.paths.ConfigPath, "/etc/tavrik/tavrik-lumora.hcl");
  EXPECT_EQ(w.out->String(),
            "WARNING: Multiple possible config files found:\n\"/etc/tavrik/tavrik-lumora.hcl\"\n"
            "\"/etc/orvanthe/orvanthedb-lumora.hcl\"\nUsing the first one.\n");
}

TEST(ResolvePaths, CandidatePlacesInOrder) {
  // The executable directory follows each fixed /etc place, and a trailing slash on the root is
  // not doubled.
  EXPECT_EQ(ConfigCandidates("/opt/x/"),
            (std::vector<std::string>{"/etc/tavrik/tavrik-lumora.hcl", "/opt/x/tavrik-lumora.hcl",
                                      "/etc/orvanthe/orvanthedb-lumora.hcl", "/opt/x/orvanthedb-lumora.hcl"}));
  // The configured log path comes first, even when it is relative.
  EXPECT_EQ(LogCandidates("/opt/x", "rel.log"),
            (std::vector<std::string>{"rel.log", "/var/lib/tavrik-lumora/lumora.log", "/opt/x/lumora.log",
                                      "/var/lib/orvanthedb-lumora/lumora.log"}));
  // An empty configured state path still takes the first slot.
  EXPECT_EQ(StateCandidates("/opt/x", ""),
            (std::vector<std::string>{"", "/var/lib/tavrik-lumora/lumora.hcl", "/var/lib/orvanthedb-lumora/lumora.hcl",
                                      "/opt/x/state/lumora.hcl", "/opt/x/lumora.hcl"}));
}

TEST(ResolvePaths, StateFilePrecedenceAndDeduplication) {
  struct Case {
    const char* name;
    std::string flag, configured;
    std::vector<std::string> existing;
    std::string want;  // StatePath, or the error
    bool warned;
  };
  // A flag naming a missing file falls back without a warning. The same path found twice counts as
  // one file and does not warn. Two distinct files do warn, and the earlier candidate wins, here
  // state/ before the root.
  const Case cases[] = {
      {"flag that exists", "/f.hcl", "/c.hcl", {"/f.hcl", "/c.hcl"}, "/f.hcl", false},
      {"missing flag falls back", "/f.hcl", "/c.hcl", {"/c.hcl"}, "/c.hcl", false},
      {"same path twice counts once", "", "/var/lib/tavrik-lumora/lumora.hcl",
       {"/var/lib/tavrik-lumora/lumora.hcl"}, "/var/lib/tavrik-lumora/lumora.hcl", false},
      {"beside the executable", "", "", {"/opt/lumora/lumora.hcl", "/opt/lumora/state/lumora.hcl"},
       "/opt/lumora/state/lumora.hcl", true},
      {"none", "", "", {}, "Failed to locate any state files", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    for (const auto& p : c.existing) w.fs.Put(p, "");
    // Called directly so that state path resolution is tested apart from the rest of Init.
    auto done = w.paths.ResolveStatePath(w.io, w.fs, c.flag, c.configured);
    EXPECT_EQ(done ? w.paths.StatePath : done.error().Message(), c.want);
    // Checks that the warning appears exactly when the case expects it.
    EXPECT_EQ(w.out->String().find("WARNING: Multiple possible state files found:") != std::string::npos, c.warned);
  }
}

}  // namespace
}  // namespace lumora::config
