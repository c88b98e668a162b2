/*
 * Tests StateManager, which keeps a list of ClusterInfo in memory and, once LinkToDisk names a
 * path on a util filesystem, writes that list as an HCL state file on every Transaction and loads
 * it back with Reload. Most tests use util::MemFs so that file bytes, file modes and injected
 * faults can be checked without a disk; one concurrency test uses util::OsFs in a real temporary
 * directory. Changes go only through Transaction, whose callback gets the current list by value
 * and returns the new one, and the tests check that memory and file both change or neither does.
 * Reload accepts the HCL or a JSON form, fills stored defaults, and keeps the old list whenever it
 * fails.
 */
#include "config/state_manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "config/state_file.hpp"
#include "util/fs.hpp"
#include "util/mem_fs.hpp"

namespace lumora::config {
namespace {

// A fresh directory under /tmp, removed with everything in it at the end of the test.
struct TempDir {
  // Directory created by mkdtemp; the destructor deletes it with everything inside.
  std::string path;
  TempDir() {
    // mkdtemp overwrites the trailing six X characters in place, so the template has to be a
    // writable array rather than a pointer to a literal.
    char tmpl[] = "/tmp/lumora-state-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  // Bare file names, sorted, so a test can compare the directory against an exact list and notice
  // any leftover temporary file.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Sets every field, with quotes and backslashes in Name, Description and Password, so the writer
// must escape them; it is the first block of fullFixture.
ClusterInfo fullCluster() {
  return ClusterInfo{.ID = "c1",
                     .Name = "one \"quoted\"",
                     .Description = "back\\slash",
                     .Hostname = "db1.example",
                     .Port = 3306,
                     .Profile = "DEVELOPMENT",
                     .WebSocket = true,
                     .WebSocketSSL = true,
                     .KerberosAutoLogin = false,
                     .Monitoring = MonitoringInfo{.IsLocal = false,
                                                  .ReuseCredentials = false,
                                                  .MonitoringDatabaseName = "metrics",
                                                  .MonitoringClusterName = "mon_cluster",
                                                  .Port = 3307,
                                                  .Hostname = "mon.example",
                                                  .Username = "admin",
                                                  .Password = "p\"w\\d"},
                     .SAMLEnabled = true,
                     .SAMLAssertionAudience = "https://lumora.example/",
                     .SAMLIdpMetadaURL = "https://idp.example/metadata"};
}

// Leaves Description, Profile, the flags and Monitoring at their defaults, which the file shows as
// empty strings, false and no monitoring or samlConfig sub-block, as in block c2 of fullFixture.
ClusterInfo plainCluster(std::string id) {
  return ClusterInfo{.ID = std::move(id), .Name = "plain", .Hostname = "db2", .Port = 4000};
}

// Exact bytes for fullCluster then plainCluster("c2"): a version header, keys padded so the equals
// signs line up within each block, blank lines between blocks, and escaped strings, e.g. the Name
// one "quoted" is written as one \"quoted\".
const char* const fullFixture =
    "version = 1\n"
    "\n"
    "cluster \"c1\" {\n"
    "  name              = \"one \\\"quoted\\\"\"\n"
    "  description       = \"back\\\\slash\"\n"
    "  hostname          = \"db1.example\"\n"
    "  port              = 3306\n"
    "  profile           = \"DEVELOPMENT\"\n"
    "  websocket         = true\n"
    "  websocketSSL      = true\n"
    "  kerberosAutologin = false\n"
    "\n"
    "  monitoring {\n"
    "    isLocal                = false\n"
    "    reuseCredentials       = false\n"
    "    monitoringDatabaseName = \"metrics\"\n"
    "    monitoringClusterName  = \"mon_cluster\"\n"
    "    port                   = 3307\n"
    "    hostname               = \"mon.example\"\n"
    "    username               = \"admin\"\n"
    "    password               = \"p\\\"w\\\\d\"\n"
    "  }\n"
    "\n"
    "  samlConfig {\n"
    "    samlAssertionAudience = \"https://lumora.example/\"\n"
    "    samlIdpMetadaUrl      = \"https://idp.example/metadata\"\n"
    "  }\n"
    "}\n"
    "\n"
    "cluster \"c2\" {\n"
    "  name              = \"plain\"\n"
    "  description       = \"\"\n"
    "  hostname          = \"db2\"\n"
    "  port              = 4000\n"
    "  profile           = \"\"\n"
    "  websocket         = false\n"
    "  websocketSSL      = false\n"
    "  kerberosAutologin = false\n"
    "}\n";

// The lambda receives the list by value, appends to its own copy and returns it; Transaction
// installs the returned list as the new state.
Result<void> add(IStateManager& state, ClusterInfo c) {
  return state.Transaction([&](std::vector<ClusterInfo> list) -> Result<std::vector<ClusterInfo>> {
    list.push_back(c);
    return list;
  });
}

TEST(StateManager, WritesTheStateFileByteForByteAndReadsItBackEqual) {
  util::MemFs fs;
  StateManager state;
  state.LinkToDisk(fs, "/var/lib/lumora.hcl");
  // Each add is a separate Transaction, so the file is rewritten twice; only the final contents
  // are compared.
  ASSERT_TRUE(add(state, fullCluster()));
  ASSERT_TRUE(add(state, plainCluster("c2")));
  EXPECT_EQ(fs.Get("/var/lib/lumora.hcl").value_or("<none>"), fullFixture);
  // 0640 gives the owner read and write, the group read, and others nothing.
  EXPECT_EQ(fs.ModeOf("/var/lib/lumora.hcl").value_or(0), 0640u);

  // Read gives the values as entered, without escapes.
  EXPECT_EQ(state.Read(), (std::vector<ClusterInfo>{fullCluster(), plainCluster("c2")}));

  // A second manager that starts empty proves the file alone carries every field.
  StateManager again;
  again.LinkToDisk(fs, "/var/lib/lumora.hcl");
  ASSERT_TRUE(again.Reload());
  EXPECT_EQ(again.Read(), state.Read());

  // A second flush of the same list writes the same bytes.
  ASSERT_TRUE(again.Flush());
  EXPECT_EQ(fs.Get("/var/lib/lumora.hcl").value_or("<none>"), fullFixture);
}

TEST(StateManager, LoadsStoredDefaultsAndKeepsSamlBlocks) {
  util::MemFs fs;
  // Keys are matched regardless of case (NAME), unknownKey is ignored, and cluster b has no port
  // at all.
  fs.Put("/s.hcl",
         "version = 1\n\n"
         "cluster \"a\" {\n  name = \"A\"\n  hostname = \"h\"\n  port = 1\n"
         "  monitoring {\n    isLocal = true\n    monitoringDatabaseName = \"m\"\n  }\n"
         "  samlConfig {\n  }\n}\n"
         "cluster \"b\" {\n  NAME = \"B\"\n  hostname = \"h2\"\n  unknownKey = 5\n"
         "  samlConfig {\n    samlAssertionAudience = \"aud\"\n    samlIdpMetadaUrl = \"meta\"\n  }\n}\n");
  StateManager state;
  state.LinkToDisk(fs, "/s.hcl");
  ASSERT_TRUE(state.Reload());
  auto list = state.Read();
  ASSERT_EQ(list.size(), 2u);
  // A monitoring block with no cluster name gets a default name filled in by the loader.
  EXPECT_EQ(list[0].Monitoring->MonitoringClusterName, "tavrik_cluster");
  // An empty samlConfig block is enough to set SAMLEnabled, leaving audience and metadata URL
  // empty.
  EXPECT_TRUE(list[0].SAMLEnabled);
  EXPECT_EQ(list[0].SAMLAssertionAudience, "");
  EXPECT_EQ(list[1].Name, "B");
  EXPECT_EQ(list[1].SAMLAssertionAudience, "aud");
  EXPECT_EQ(list[1].SAMLIdpMetadaURL, "meta");

  // Adding a cluster rewrites the whole file, so the filled-in default and both samlConfig blocks
  // must be written back; an enabled block is written even when both its values are empty.
  ASSERT_TRUE(add(state, plainCluster("c")));
  const std::string written = fs.Get("/s.hcl").value_or("");
  EXPECT_NE(written.find("    monitoringClusterName  = \"tavrik_cluster\"\n"), std::string::npos) << written;
  EXPECT_NE(written.find("  samlConfig {\n    samlAssertionAudience = \"\"\n    samlIdpMetadaUrl      = \"\"\n  }\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("    samlAssertionAudience = \"aud\"\n    samlIdpMetadaUrl      = \"meta\"\n"),
            std::string::npos)
      << written;
}

TEST(StateManager, ReloadReportsWhyAndKeepsTheList) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string want;                    // the error's message, prefix before "*" when it ends so
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "could not read file /s.hcl: *"},
      {"bad header", "version = \n", "invalid HCL: *"},
      {"bad value", "cluster \"a\" {\n  port = \"x\"\n}\n", "At 2:*"},
      {"invalid second cluster",
       "cluster \"a\" {\n name = \"A\"\n hostname = \"h\"\n}\ncluster \"b\" {\n name = \"B\"\n hostname = \"\"\n}\n",
       "the cluster hostname cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::MemFs fs;
    if (c.content) fs.Put("/s.hcl", *c.content);
    StateManager state;
    // The cluster is added before LinkToDisk, so it exists only in memory and nothing is written
    // to /s.hcl.
    ASSERT_TRUE(add(state, plainCluster("kept")));
    state.LinkToDisk(fs, "/s.hcl");
    auto done = state.Reload();
    ASSERT_FALSE(done);
    const std::string got = done.error().Message();
    // A trailing * turns the check into a prefix match; only the text before it is compared.
    if (c.want.back() == '*') {
      EXPECT_EQ(got.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    // A failed Reload leaves the list untouched, so a valid first cluster is not loaded on its own
    // when the second one is invalid.
    EXPECT_EQ(state.Read(), std::vector<ClusterInfo>{plainCluster("kept")});
  }
}

TEST(StateManager, VersionHeaderEdgeCases) {
  // No header, version 0, a negative or higher version, and a different top-level key all load;
  // the header never makes Reload fail.
  const char* const headers[] = {"", "version = 0\n", "version = -3\n", "version = 7\n", "other = 1\n"};
  for (const char* h : headers) {
    SCOPED_TRACE(h);
    util::MemFs fs;
    fs.Put("/s.hcl", std::string(h) + "cluster \"a\" {\n name = \"A\"\n hostname = \"h\"\n}\n");
    StateManager state;
    state.LinkToDisk(fs, "/s.hcl");
    ASSERT_TRUE(state.Reload());
    EXPECT_EQ(state.Read().size(), 1u);
  }
}

TEST(StateManager, ReadsTheJSONFormOfTheStateFile) {
  util::MemFs fs;
  // The JSON form mirrors the HCL: the cluster object maps each ID to its fields.
  fs.Put("/s.json",
         R"({"version": 1, "cluster": {"a": {"name": "A", "hostname": "h", "port": 3306,)"
         R"( "monitoring": {"isLocal": true, "monitoringDatabaseName": "m"}, "samlConfig": {}}}})");
  StateManager state;
  state.LinkToDisk(fs, "/s.json");
  auto done = state.Reload();
  ASSERT_TRUE(done) << done.error().Message();
  auto list = state.Read();
  ASSERT_EQ(list.size(), 1u);
  // The object key a becomes the cluster's ID.
  EXPECT_EQ(list[0].ID, "a");
  EXPECT_EQ(list[0].Port, 3306);
  // The JSON form gets the same defaults as the HCL form.
  EXPECT_EQ(list[0].Monitoring->MonitoringClusterName, "tavrik_cluster");
  EXPECT_TRUE(list[0].SAMLEnabled);
}

TEST(StateManager, ReloadNeedsALinkAndLookupsGiveTheFirstMatch) {
  StateManager state;
  auto done = state.Reload();
  ASSERT_FALSE(done);
  // Transaction still works without a link, as the adds below show; only Reload needs one.
  EXPECT_EQ(done.error().Message(), "no disk location known, call LinkToDisk first");

  auto dup = plainCluster("d");
  dup.Name = "second";
  ASSERT_TRUE(add(state, plainCluster("d")));
  // Transaction accepts a duplicate ID; GetClusterInfo returns the first entry in list order.
  ASSERT_TRUE(add(state, dup));
  EXPECT_EQ(state.GetClusterInfo("d")->Name, "plain");
  auto missing = state.GetClusterInfo("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "could not find cluster with clusterID nope");
}

TEST(StateManager, DeletingTheLastClusterWritesTheEmptyFile) {
  util::MemFs fs;
  StateManager state;
  state.LinkToDisk(fs, "/s.hcl");
  ASSERT_TRUE(add(state, plainCluster("a")));
  ASSERT_TRUE(state.Transaction([](std::vector<ClusterInfo>) -> Result<std::vector<ClusterInfo>> {
    return std::vector<ClusterInfo>{};
  }));
  // Even an empty list writes the header and two newlines, the same bytes the end-to-end tests use
  // as an empty state.
  EXPECT_EQ(fs.Get("/s.hcl").value_or("<none>"), "version = 1\n\n\n");
}

TEST(StateManager, TransactionIsAllOrNothing) {
  util::MemFs fs;
  StateManager state;
  // The state file sits in /d so that any temporary file written during a save goes in that
  // directory, where the fault hook can target it.
  state.LinkToDisk(fs, "/d/s.hcl");
  ASSERT_TRUE(add(state, plainCluster("a")));
  const std::string before = fs.Get("/d/s.hcl").value_or("<none>");

  // The user function fails: nothing changes.
  static const Error refused = Error::New("refused");
  auto done = state.Transaction([](std::vector<ClusterInfo>) -> Result<std::vector<ClusterInfo>> { return refused; });
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(refused));

  // Each step of the write fails in turn: the error is given, memory and file keep the old list,
  // and no temporary file is left.
  for (const char* op : {"open", "chmod", "write", "sync", "close", "rename"}) {
    SCOPED_TRACE(op);
    // Returning an errno fails the named operation; nullopt lets it run. Only paths other than
    // /d/s.hcl fail, so the state file itself is never the failing path.
    fs.Fault = [op](std::string_view o, const std::string& path) -> std::optional<int> {
      if (o == op && path != "/d/s.hcl") return EIO;
      return std::nullopt;
    };
    auto failed = add(state, plainCluster("b"));
    // Cleared at once so the checks below and the next iteration run without faults.
    fs.Fault = nullptr;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Code().value(), EIO);
    EXPECT_EQ(state.Read(), std::vector<ClusterInfo>{plainCluster("a")});
    EXPECT_EQ(fs.Get("/d/s.hcl").value_or("<none>"), before);
    // List gives every path in the MemFs; only the state file may remain.
    EXPECT_EQ(fs.List(), std::vector<std::string>{"/d/s.hcl"});
  }
}

TEST(StateManager, InMemoryTransactionsCreateNoFile) {
  util::MemFs fs;
  StateManager state;
  ASSERT_TRUE(add(state, plainCluster("a")));
  EXPECT_EQ(state.Read().size(), 1u);
  // With no LinkToDisk a Transaction changes memory only and creates no file.
  EXPECT_TRUE(fs.List().empty());
}

TEST(StateManager, ControlCharactersAndEscapesRoundTrip) {
  util::MemFs fs;
  StateManager state;
  state.LinkToDisk(fs, "/s.hcl");
  // The ID itself holds quotes, a backslash, a newline and a tab, so the cluster "..." header line
  // must be escaped too.
  ClusterInfo c = plainCluster("id \"with\" \\ quotes\n\ttab");
  c.Name = "a\"b";
  // Control characters, DEL, doubled backslashes and the HCL template markers ${ } and %{ } must
  // all survive writing and Reload unchanged.
  c.Description = "line1\nline2\ttab\r\x01\x7f end \\\\ ${not} %{x}";
  c.Profile = "\\";
  ASSERT_TRUE(add(state, c));
  const std::string written = fs.Get("/s.hcl").value_or("");
  EXPECT_NE(written.find("  name              = \"a\\\"b\"\n"), std::string::npos) << written;
  // A lone backslash is written as two.
  EXPECT_NE(written.find("  profile           = \"\\\\\"\n"), std::string::npos) << written;
  StateManager again;
  again.LinkToDisk(fs, "/s.hcl");
  ASSERT_TRUE(again.Reload());
  EXPECT_EQ(again.Read(), std::vector<ClusterInfo>{c});
}

TEST(StateManager, ConcurrentTransactionsLoseNothing) {
  TempDir dir;
  util::OsFs fs;
  const std::string path = dir.path + "/lumora.hcl";
  StateManager state;
  state.LinkToDisk(fs, path);
  // 8 threads times 10 adds gives 80 clusters; none may be lost, so each Transaction must start
  // from the result of the one before it.
  constexpr int threads = 8, perThread = 10;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        EXPECT_TRUE(add(state, plainCluster(std::to_string(t) + "-" + std::to_string(i))));
        (void)state.Read();
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(state.Read().size(), static_cast<std::size_t>(threads * perThread));

  StateManager again;
  again.LinkToDisk(fs, path);
  ASSERT_TRUE(again.Reload());
  EXPECT_EQ(again.Read(), state.Read());
  // Only the state file remains: none of the 80 saves leaves a temporary file behind.
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"lumora.hcl"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 keeps the permission bits; the real filesystem must also get 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(StateManager, EscapeInvalidHCLCharactersDoublesBackslashesFirst) {
  EXPECT_EQ(EscapeInvalidHCLCharacters("a\"b"), "a\\\"b");
  EXPECT_EQ(EscapeInvalidHCLCharacters("a\\b"), "a\\\\b");
  // A backslash then a quote becomes three backslashes and a quote: the backslash is doubled
  // first, then the quote gets one backslash. Escaping quotes first would double that added
  // backslash and leave the quote bare.
  EXPECT_EQ(EscapeInvalidHCLCharacters("\\\""), "\\\\\\\"");
}

}  // namespace
}  // namespace lumora::config
