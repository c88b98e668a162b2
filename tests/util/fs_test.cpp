/*
 * Runs one sequence of file operations against OsFs in a real temporary directory and against
 * MemFs under an invented path, so the two must agree on append mode, temp-file replacement,
 * permission modes, open-mode failures and removal. A second test checks that MemFs's Fault hook
 * makes a chosen operation fail with a given errno and leaves the files as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "util/fs.hpp"
#include "util/mem_fs.hpp"

namespace lumora::util {
namespace {

// Both filesystems must behave alike for the operations the configuration side uses.
void exercise(Fs& fs, const std::string& dir) {
  const std::string path = dir + "/a.txt";
  // The file must not exist at the start, so a leftover from an earlier run fails here.
  EXPECT_FALSE(fs.Stat(path));
  auto f = fs.Open(path, OpenMode::AppendCreate, 0644);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE((*f)->Write("hello "));
  ASSERT_TRUE((*f)->Close());
  // Reopening with AppendCreate must write after the existing bytes, which gives "hello world"
  // rather than an overwrite.
  f = fs.Open(path, OpenMode::AppendCreate, 0644);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("world"));
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(*fs.ReadFile(path), "hello world");

  // Temp file, Sync, Chmod, then Rename over the target replaces the file whole; both the new
  // content and the 0640 mode must survive the rename.
  auto tmp = fs.CreateTemp(dir, ".state-*.tmp");
  ASSERT_TRUE(tmp) << tmp.error().Message();
  ASSERT_TRUE((*tmp)->Write("new"));
  ASSERT_TRUE((*tmp)->Sync());
  ASSERT_TRUE((*tmp)->Close());
  ASSERT_TRUE(fs.Chmod((*tmp)->Name(), 0640));
  ASSERT_TRUE(fs.Rename((*tmp)->Name(), path));
  EXPECT_EQ(*fs.ReadFile(path), "new");
  EXPECT_EQ(fs.Stat(path)->Mode, 0640u);
  // WriteOnlyExisting fails on a missing file; CreateExclusive fails on an existing one.
  EXPECT_FALSE(fs.Open(dir + "/missing", OpenMode::WriteOnlyExisting, 0));
  EXPECT_FALSE(fs.Open(path, OpenMode::CreateExclusive, 0644));
  ASSERT_TRUE(fs.Remove(path));
  EXPECT_FALSE(fs.ReadFile(path));
}

TEST(Fs, OsAndMemoryFilesystemsAgree) {
  // The process id in the name keeps parallel test runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("lumora-fs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  OsFs os;
  exercise(os, dir.string());
  std::filesystem::remove_all(dir);

  MemFs mem;
  exercise(mem, "/tmp/x");
}

TEST(Fs, MemoryFilesystemInjectsFaults) {
  MemFs mem;
  // The hook gets the operation name and path; an errno fails that operation, nullopt lets it run.
  // Here only rename fails, with EIO.
  mem.Fault = [](std::string_view op, const std::string&) -> std::optional<int> {
    return op == "rename" ? std::optional<int>(EIO) : std::nullopt;
  };
  mem.Put("/a", "x");
  auto r = mem.Rename("/a", "/b");
  ASSERT_FALSE(r);
  // The message carries the system's text for EIO.
  EXPECT_NE(r.error().Message().find("Input/output error"), std::string::npos);
  // The failed rename leaves the source where it was.
  EXPECT_EQ(*mem.Get("/a"), "x");
}

}  // namespace
}  // namespace lumora::util
