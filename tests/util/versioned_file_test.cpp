/*
 * Tests VersionedFile: it decodes HCL text written in any defined format version, migrates older
 * data to the latest version through MigrateFrom, and encodes it behind a "version" header. It
 * also tests the disk helpers saving relies on: atomicWrite, WriteDryRun and Chown.
 * DefineVersionedFile takes one factory per version in order and stops the program if one reports
 * the wrong number. Real-disk tests run in a TempDir, and fault tests use MemFs with a hook that
 * fails a chosen operation with an errno.
 */
#include "util/versioned_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "util/fs_write_dry_run.hpp"
#include "util/mem_fs.hpp"
#include "util/user.hpp"

namespace lumora::util {
namespace {

// mkdtemp creates a uniquely named directory from the template, and the destructor removes it with
// everything inside. Files returns the entry names sorted, so comparisons do not depend on
// directory order.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/lumora-vf-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A two-version format: version 1 has "name", version 2 splits it into "first" and "last".
struct NameV1 final : IVersion {
  std::string Name;
  // Version 1 is the first version, so nothing migrates into it and the call does nothing.
  Result<void> MigrateFrom(const IVersion&) override { return {}; }
  int Version() const override { return 1; }
  // A missing "name" leaves Name empty, while a non-string value returns the reader's error. The
  // "name = 3" case expects that error to begin with a position.
  Result<void> DecodeHCL(const hcl::Value& doc) override {
    if (const hcl::Value* v = doc.Find("name")) {
      auto s = hcl::AsString(*v);
      if (!s) return s.error();
      Name = *s;
    }
    return {};
  }
  Result<hcl::Body> EncodeHCL() const override {
    hcl::Body b;
    // Text goes through EscapeString because Render writes values exactly as given.
    b.AddString("name", hcl::EscapeString(Name));
    return b;
  }
  std::string Describe() const override { return "NameV1{Name:" + Name + "}"; }
};

struct NameV2 final : IVersion {
  std::string First, Last;
  Result<void> MigrateFrom(const IVersion& prev) override {
    // The reference cast expects the version-1 object; any other type would throw std::bad_cast.
    const auto& v1 = dynamic_cast<const NameV1&>(prev);
    // "fail" lets the tests see a migration error come out of both Unmarshal and Marshal.
    if (v1.Name == "fail") return Error::New("cannot split");
    // Splits at the first space, so "A B" gives First "A" and Last "B". With no space, First is
    // the whole name and Last stays empty.
    const auto space = v1.Name.find(' ');
    First = v1.Name.substr(0, space);
    Last = space == std::string::npos ? "" : v1.Name.substr(space + 1);
    return {};
  }
  int Version() const override { return 2; }
  Result<void> DecodeHCL(const hcl::Value& doc) override {
    if (const hcl::Value* v = doc.Find("first")) First = *hcl::AsString(*v);
    if (const hcl::Value* v = doc.Find("last")) Last = *hcl::AsString(*v);
    return {};
  }
  Result<hcl::Body> EncodeHCL() const override {
    hcl::Body b;
    b.AddString("first", hcl::EscapeString(First));
    b.AddString("last", hcl::EscapeString(Last));
    return b;
  }
  std::string Describe() const override { return "NameV2{First:" + First + " Last:" + Last + "}"; }
};

// Factories are listed in version order, and DefineVersionedFile checks each Version against its
// position.
VersionedFile nameFile() {
  return DefineVersionedFile({[] { return std::unique_ptr<IVersion>(std::make_unique<NameV1>()); },
                              [] { return std::unique_ptr<IVersion>(std::make_unique<NameV2>()); }});
}

// Reduces a result to one string so table cases can compare success and failure alike.
std::string describe(const Result<std::unique_ptr<IVersion>>& r) {
  return r ? (*r)->Describe() : "error: " + r.error().Message();
}

// A missing, zero or negative "version" decodes as version 1 and is migrated, while a number above
// the latest decodes with the latest format. A header that is empty or not a number gives "invalid
// HCL".
TEST(VersionedFile, ReadsAnyVersionAndMigratesToTheLatest) {
  const VersionedFile file = nameFile();
  struct Case { const char* text; std::string want; };
  const Case cases[] = {
      {"", "NameV2{First: Last:}"},
      {"name = \"Ada Lovelace\"\n", "NameV2{First:Ada Last:Lovelace}"},
      {"version = 0\nname = \"A B\"\n", "NameV2{First:A Last:B}"},
      {"version = -4\nname = \"A B\"\n", "NameV2{First:A Last:B}"},
      {"version = 2\nfirst = \"X\"\n", "NameV2{First:X Last:}"},
      {"version = 7\nfirst = \"Y\"\n", "NameV2{First:Y Last:}"},
      {"name = \"fail\"\n", "error: cannot split"},
      {"version = \n", "error: invalid HCL: *"},
      {"version = \"two\"\n", "error: invalid HCL: *"},
      {"name = 3\n", "error: At 1:*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = describe(file.Unmarshal(c.text));
    const std::string want = c.want;
    // A trailing '*' makes the case a prefix match, for error texts that go on with reader
    // details.
    if (want.back() == '*') {
      EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(VersionedFile, WritesTheLatestVersionWithItsHeader) {
  const VersionedFile file = nameFile();
  NameV1 old;
  old.Name = "Grace \"Amazing\" Hopper";
  // A version-1 value is migrated before encoding. The output is "version = 2", a blank line, then
  // the aligned and escaped entries, ending with a newline.
  EXPECT_EQ(*file.Marshal(old), "version = 2\n\nfirst = \"Grace\"\nlast  = \"\\\"Amazing\\\" Hopper\"\n");
  NameV2 empty;
  EXPECT_EQ(*file.Marshal(empty), "version = 2\n\nfirst = \"\"\nlast  = \"\"\n");
  NameV1 bad;
  bad.Name = "fail";
  EXPECT_EQ(file.Marshal(bad).error().Message(), "cannot split");

  MemFs fs;
  const UserInfo me = GetCurrentUserInfo();
  // Saving the same value twice must leave identical bytes, the file ends up with mode 0640, and
  // loading it back gives the migrated value.
  ASSERT_TRUE(file.SaveToDisk(fs, "/d/n.hcl", &me, old));
  const std::string first = *fs.Get("/d/n.hcl");
  ASSERT_TRUE(file.SaveToDisk(fs, "/d/n.hcl", &me, old));
  EXPECT_EQ(*fs.Get("/d/n.hcl"), first);
  EXPECT_EQ(*fs.ModeOf("/d/n.hcl"), 0640u);
  EXPECT_EQ(describe(file.LoadFromDisk(fs, "/d/n.hcl")), "NameV2{First:Grace Last:\"Amazing\" Hopper}");
  // A null user is reported as an invariant violation instead of a saved file.
  EXPECT_EQ(file.SaveToDisk(fs, "/d/n.hcl", nullptr, old).error().Message(), "Violated invariant: user must not be nil");
  EXPECT_EQ(file.LoadFromDisk(fs, "/nope").error().Message().substr(0, 25), "could not read file /nope");
}

// A file with a single factory whose object reports version 2 stops the program with exit code 1.
// The message is built from Describe, and the braces are escaped for the regex.
TEST(VersionedFileDeathTest, AWrongVersionNumberStopsTheProgram) {
  EXPECT_EXIT(DefineVersionedFile({[] { return std::unique_ptr<IVersion>(std::make_unique<NameV2>()); }}),
              testing::ExitedWithCode(1), "Expected NameV2\\{First: Last:\\} to have version 1");
}

TEST(AtomicWrite, ReplacesTheFileWithExactPermissions) {
  TempDir dir;
  OsFs fs;
  const std::string path = dir.path + "/state.hcl";
  // With umask 077, a plain create would lose the group and other bits, so the expected 0644 shows
  // that atomicWrite sets the mode itself; the old mask is restored afterwards.
  const mode_t oldMask = ::umask(077);
  ASSERT_TRUE(atomicWrite(fs, path, "one", 0640));
  ASSERT_TRUE(atomicWrite(fs, path, "two", 0644));
  ::umask(oldMask);
  EXPECT_EQ(*fs.ReadFile(path), "two");
  EXPECT_EQ(fs.Stat(path)->Mode, 0644u);
  // Only the target remains, so no temporary file survives a successful write.
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"state.hcl"});
}

// The target is a non-empty directory, so replacing it fails. The directory must stay intact and
// the temporary file must be gone.
TEST(AtomicWrite, AFailedRenameLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  OsFs fs;
  const std::string target = dir.path + "/taken";
  ASSERT_TRUE(fs.MkdirAll(target + "/inside", 0755));
  auto done = atomicWrite(fs, target, "data", 0640);
  ASSERT_FALSE(done);
  EXPECT_TRUE(fs.Stat(target + "/inside")->IsDir);
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"taken"});
}

TEST(AtomicWrite, EveryFailingStepLeavesTheOldFile) {
  // For each step, the hook fails it with ENOSPC only for paths other than the target, so the
  // temporary file's operations break. The error must carry that errno, the old content must stay,
  // and no other file may remain.
  for (const char* op : {"open", "chmod", "write", "sync", "close", "rename"}) {
    SCOPED_TRACE(op);
    MemFs fs;
    fs.Put("/d/f", "old", 0640);
    fs.Fault = [op](std::string_view o, const std::string& path) -> std::optional<int> {
      if (o == op && path != "/d/f") return ENOSPC;
      return std::nullopt;
    };
    auto done = atomicWrite(fs, "/d/f", "new", 0640);
    // The hook is cleared before the checks, so reading the filesystem back cannot hit a fault.
    fs.Fault = nullptr;
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Code().value(), ENOSPC);
    EXPECT_EQ(*fs.Get("/d/f"), "old");
    EXPECT_EQ(fs.List(), std::vector<std::string>{"/d/f"});
  }
}

TEST(AtomicWrite, TemporaryNamesAreTheBaseNameAndNineDigits) {
  MemFs fs;
  std::string seen;
  // The hook only records the path the "open" step uses and returns nullopt, so nothing fails.
  fs.Fault = [&](std::string_view op, const std::string& path) -> std::optional<int> {
    if (op == "open") seen = path;
    return std::nullopt;
  };
  ASSERT_TRUE(atomicWrite(fs, "/d/lumora.hcl", "x", 0640));
  // "/d/lumora.hcl" has 13 characters, so the temporary name is 22 long, and everything from index
  // 13 on must be a digit.
  ASSERT_EQ(seen.size(), std::string("/d/lumora.hcl").size() + 9);
  EXPECT_EQ(seen.substr(0, 13), "/d/lumora.hcl");
  EXPECT_EQ(seen.find_first_not_of("0123456789", 13), std::string::npos);
}

TEST(WriteDryRun, ProbesWithoutChanging) {
  TempDir dir;
  OsFs fs;
  const std::string path = dir.path + "/f";
  // On a missing file the probe fails with ENOENT and must not create the file; on an existing one
  // it succeeds and leaves the content unchanged.
  EXPECT_EQ(WriteDryRun(fs, path).error().Code().value(), ENOENT);
  EXPECT_TRUE(dir.Files().empty());
  std::ofstream(path) << "keep";
  ASSERT_TRUE(WriteDryRun(fs, path));
  EXPECT_EQ(*fs.ReadFile(path), "keep");
  if (::geteuid() != 0) {  // root may write anything
    // With the file made read-only, the probe must report EACCES.
    ASSERT_TRUE(fs.Chmod(path, 0444));
    EXPECT_EQ(WriteDryRun(fs, path).error().Code().value(), EACCES);
  }
}

// A null user is rejected through the invariant, and on MemFs any owner succeeds without a change.
// On the real filesystem the current user means nothing to do, even for a missing path, while
// another owner yields the system error with the path.
TEST(Chown, NeedsAnOwnerAndChangesNothingForOurselves) {
  MemFs mem;
  OsFs os;
  EXPECT_EQ(Chown(mem, "/x", nullptr).error().Message(), "Violated invariant: user must not be nil");
  const UserInfo other{.UID = 12345, .GID = 12345};
  EXPECT_TRUE(Chown(mem, "/does-not-matter", &other));  // in memory: never an owner change
  const UserInfo me = GetCurrentUserInfo();
  EXPECT_EQ(me.UID, static_cast<std::int64_t>(::getuid()));
  EXPECT_EQ(me.GID, static_cast<std::int64_t>(::getgid()));
  EXPECT_TRUE(Chown(os, "/does-not-exist", &me));  // our own identity: nothing to do
  auto failed = Chown(os, "/does-not-exist", &other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "chown /does-not-exist: No such file or directory");
}

}  // namespace
}  // namespace lumora::util
