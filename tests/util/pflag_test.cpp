/*
 * Tests two path flags. PflagFilePath checks, through a filesystem injected by SetFs, that a value
 * names an existing file that is not a directory, and stores it cleaned and absolute. PflagAbsPath
 * only makes its value absolute without looking at the disk. SetFs must come before Set; otherwise
 * Set fails and the invariant hook receives a message.
 */
#include "util/pflag.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "util/invariant.hpp"
#include "util/mem_fs.hpp"
#include "util/paths.hpp"

namespace lumora::util {
namespace {

TEST(PflagFilePath, AcceptsOnlyExistingFilesAndKeepsThemAbsolute) {
  MemFs fs;
  fs.Put("/etc/lumora.hcl", "port = 1\n");
  ASSERT_TRUE(fs.MkdirAll("/etc/dir", 0755));
  struct Case { std::string text, want; };  // want: the stored path or the error's text
  const Case cases[] = {
      {"/etc/lumora.hcl", "/etc/lumora.hcl"},
      {"/etc//./lumora.hcl", "/etc/lumora.hcl"},
      {"", "cannot use an empty value"},
      {"/etc/dir", "must be a path to a file"},
      {"/etc/missing.hcl", "stat /etc/missing.hcl: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PflagFilePath flag;
    auto got = flag.SetFs(fs).Set(c.text);
    // On success the case compares the stored String(), and on failure the error text, so one
    // table covers both outcomes.
    EXPECT_EQ(got ? flag.String() : got.error().Message(), c.want);
  }
  PflagFilePath flag;
  EXPECT_STREQ(PflagFilePath::Type(), "FILE_PATH");
  ASSERT_TRUE(flag.SetFs(fs).Set("/etc/lumora.hcl"));
  EXPECT_EQ(*flag.ReadFile(), "port = 1\n");
}

TEST(PflagFilePath, MakesRelativePathsAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  MemFs fs;
  fs.Put("rel.hcl", "");
  PflagFilePath flag;
  // The relative name is found in the in-memory filesystem, and the stored value is the working
  // directory joined with it.
  ASSERT_TRUE(flag.SetFs(fs).Set("rel.hcl"));
  EXPECT_EQ(flag.String(), JoinPath(cwd, "rel.hcl"));
}

TEST(PflagFilePath, UnmarshalsJSONStrings) {
  MemFs fs;
  fs.Put("/a \"b\".hcl", "");
  PflagFilePath flag;
  flag.SetFs(fs);
  // Empty input is accepted and leaves the value empty. Any other input must be one complete JSON
  // string, whose escapes are decoded before the path is stored; a number or an unterminated
  // string fails.
  EXPECT_TRUE(flag.UnmarshalJSON(""));
  EXPECT_EQ(flag.String(), "");
  ASSERT_TRUE(flag.UnmarshalJSON(R"("/a \"b\".hcl")"));
  EXPECT_EQ(flag.String(), "/a \"b\".hcl");
  EXPECT_FALSE(flag.UnmarshalJSON("\"unterminated"));
  EXPECT_FALSE(flag.UnmarshalJSON("12"));
}

TEST(PflagFilePath, SetWithoutAFilesystemBreaksTheInvariant) {
  std::string seen;
  // The hook records the failure message instead of letting the invariant act. The previous hook
  // is put back right after the call, so later tests keep it.
  auto previous = SetInvariantHook([&](bool ok, const std::string& message) {
    if (!ok) seen = message;
  });
  PflagFilePath flag;
  EXPECT_FALSE(flag.Set("/x"));
  SetInvariantHook(previous);
  EXPECT_EQ(seen, "Call to SetFs is mandatory for PflagFilePath");
}

TEST(PflagAbsPath, MakesAnyPathAbsoluteWithoutLooking) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  PflagAbsPath flag;
  EXPECT_STREQ(PflagAbsPath::Type(), "ABSOLUTE_PATH");
  // No filesystem is needed, and a path that may not exist is accepted; only the empty value is
  // rejected.
  EXPECT_EQ(flag.Set("").error().Message(), "cannot use an empty value");
  ASSERT_TRUE(flag.Set("logs/new.log"));
  EXPECT_EQ(flag.String(), JoinPath(cwd, "logs/new.log"));
  ASSERT_TRUE(flag.Set("/var/log/x.log"));
  EXPECT_EQ(flag.String(), "/var/log/x.log");
}

}  // namespace
}  // namespace lumora::util
