/*
 * Tests the path helpers: lexical cleanup, joining, and making paths absolute against the process
 * working directory. It also covers joining English lists, resolving candidate paths against an
 * in-memory filesystem, and quoting text for messages.
 */
#include "util/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "util/mem_fs.hpp"

namespace lumora::util {
namespace {

TEST(CleanPath, RemovesRepeatedSlashesDotsAndDotDots) {
  struct Case { const char* in; const char* want; };
  // Cleaning is purely lexical. An empty path becomes ".", ".." above the root is dropped for
  // absolute paths but kept for relative ones, and a trailing slash is removed except on "/"
  // itself.
  const Case cases[] = {{"", "."},          {"/", "/"},           {"a//b", "a/b"},   {"/a/./b/", "/a/b"},
                        {"/a/../b", "/b"},  {"/../a", "/a"},      {"../a", "../a"},  {"a/../..", ".."},
                        {"/opt/x/state/../lumora.hcl", "/opt/x/lumora.hcl"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
  // The trailing slash of the first part does not produce a double slash.
  EXPECT_EQ(JoinPath("/opt/bin/", "state"), "/opt/bin/state");
}

TEST(AbsPath, ResolvesAgainstTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*AbsPath("/x/../y"), "/y");
  EXPECT_EQ(*AbsPath("logs/a.log"), JoinPath(cwd, "logs/a.log"));
  // An empty path resolves to the cleaned working directory.
  EXPECT_EQ(*AbsPath(""), CleanPath(cwd));
}

TEST(ListElements, WritesEnglishLists) {
  EXPECT_EQ(ListElements({}), "");
  EXPECT_EQ(ListElements({"x"}), "x");
  EXPECT_EQ(ListElements({"x", "y"}), "x and y");
  EXPECT_EQ(ListElements({"x", "y", "z"}), "x, y, and z");
}

TEST(ResolvePaths, FindExistingPathsOnceInOrder) {
  MemFs fs;
  fs.Put("/a", "");
  fs.Put("/c", "");
  // Empty and missing entries are skipped, and a path listed twice is returned once, in first-seen
  // order, so "/c" comes before "/a".
  EXPECT_EQ(ResolveAllPaths(fs, {"", "/b", "/c", "/a", "/c", ""}), (std::vector<std::string>{"/c", "/a"}));
  EXPECT_EQ(*ResolveFirstPath(fs, {"", "/b", "/a"}), "/a");
  auto none = ResolveFirstPath(fs, {"/x", "", "/y", "/z"});
  ASSERT_FALSE(none);
  // When nothing exists, the error names only the non-empty candidates, joined the way
  // ListElements joins them.
  EXPECT_EQ(none.error().Message(),
            "Failed to locate the following files: /x, /y, and /z. Please make sure that at least one of these files "
            "exists and is accessible to the current user");
}

TEST(Quote, EscapesLikeAGoodDebugPrint) {
  EXPECT_EQ(Quote("/etc/a b.hcl"), "\"/etc/a b.hcl\"");
  EXPECT_EQ(Quote("q\"\\\n\t\x01\x7f"), "\"q\\\"\\\\\\n\\t\\x01\\x7f\"");
  // Valid UTF-8 passes through as is, while the lone 0xff byte is written as \xff.
  EXPECT_EQ(Quote("caf\xc3\xa9\xff"), "\"caf\xc3\xa9\\xff\"");
}

}  // namespace
}  // namespace lumora::util
