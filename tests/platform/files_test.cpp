// Files by UTF-8 path: the program's own writes, appends, replacing renames and removal, the
// same on every system (the Windows tree runs this file under Wine too).
#include "platform/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using platform::File;

std::string freshFolder(const std::string& name) {
  std::string base = ::testing::TempDir();
  if (!base.empty() && base.back() != '/' && base.back() != '\\') base += platform::kPathSeparator;
  std::string dir =
      base + "orvane-files-" + name + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // what an earlier run left (the name itself is ASCII)
  return dir;
}

void write(const std::string& path, File::Mode mode, std::string_view text) {
  File f = File::Open(path, mode);
  ASSERT_TRUE(f.ok()) << path << ": " << platform::LastFileError();
  ASSERT_TRUE(f.WriteAll(text));
  ASSERT_TRUE(f.Sync());
  ASSERT_TRUE(f.Close());
}

TEST(Files, WriteAppendRenameRemove) {
  // A name outside any ANSI code page must work as well as a plain one (a Cyrillic profile).
  for (std::string name : {"plain.txt", "Привет мир.txt"}) {
    SCOPED_TRACE(name);
    const std::string dir = freshFolder(name == "plain.txt" ? "ascii" : "utf8") + "/a/b";
    ASSERT_TRUE(platform::MakeDirs(dir));
    ASSERT_TRUE(platform::IsDirectory(dir));
    const std::string path = dir + "/" + name, other = dir + "/other.txt";

    write(path, File::Mode::kCreate, "one");
    write(path, File::Mode::kAppend, "two");
    EXPECT_EQ(platform::ReadWholeFile(path).value_or("?"), "onetwo");
    EXPECT_EQ(platform::FileSize(path), 6);
    // A file made new never takes over a name that is there already.
    EXPECT_FALSE(File::Open(path, File::Mode::kCreateNew).ok());
    write(path, File::Mode::kCreate, "three");
    EXPECT_EQ(platform::ReadWholeFile(path).value_or("?"), "three");

    // Renaming replaces what has the new name.
    write(other, File::Mode::kCreateNew, "old");
    ASSERT_TRUE(platform::RenameFile(path, other)) << platform::LastFileError();
    EXPECT_FALSE(platform::PathExists(path));
    EXPECT_EQ(platform::ReadWholeFile(other).value_or("?"), "three");
    EXPECT_EQ(platform::ListFolder(dir), std::vector<std::string>{"other.txt"});

    EXPECT_TRUE(platform::RemoveFile(other));
    EXPECT_TRUE(platform::RemoveFile(other));  // gone already counts as removed
    EXPECT_FALSE(platform::PathExists(other));
    EXPECT_TRUE(platform::ListFolder(dir).empty());
  }
}

// Another program (a virus scanner, a backup, an indexer) reading the file for a moment must not
// make a save fail: on Windows a file cannot be replaced while a handle to it is open, so the
// rename waits the reader out; a reader that never lets go fails it with both files intact.
TEST(Files, ReplacingRenameOutlastsABriefReader) {
  const std::string dir = freshFolder("reader");
  ASSERT_TRUE(platform::MakeDirs(dir));
  const std::string path = dir + "/state.json.tmp", target = dir + "/state.json";
  write(path, File::Mode::kCreateNew, "new");
  write(target, File::Mode::kCreateNew, "old");
  File reader = File::Open(target, File::Mode::kRead);
  ASSERT_TRUE(reader.ok()) << platform::LastFileError();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reader.Close();
  });
  EXPECT_TRUE(platform::RenameFile(path, target)) << platform::LastFileError();
  closer.join();
  EXPECT_EQ(platform::ReadWholeFile(target).value_or("?"), "new");
  EXPECT_FALSE(platform::PathExists(path));
#ifdef _WIN32
  write(path, File::Mode::kCreateNew, "newer");
  File holder = File::Open(target, File::Mode::kRead);
  ASSERT_TRUE(holder.ok());
  EXPECT_FALSE(platform::RenameFile(path, target));
  EXPECT_FALSE(platform::LastFileError().empty());
  EXPECT_EQ(platform::ReadWholeFile(target).value_or("?"), "new");
  EXPECT_EQ(platform::ReadWholeFile(path).value_or("?"), "newer");
#endif
}

TEST(Files, WhatIsNotThereIsReportedNotInvented) {
  const std::string dir = freshFolder("missing");
  ASSERT_TRUE(platform::MakeDirs(dir));
  const std::string missing = dir + "/nothing";
  EXPECT_FALSE(platform::ReadWholeFile(missing).has_value());
  EXPECT_EQ(platform::FileSize(missing), -1);
  EXPECT_FALSE(File::Open(missing, File::Mode::kRead).ok());
  EXPECT_FALSE(platform::LastFileError().empty());
  EXPECT_FALSE(platform::RenameFile(missing, dir + "/elsewhere"));
  EXPECT_TRUE(platform::ListFolder(missing).empty());
  // A file where a folder should be is not a folder.
  write(dir + "/file", File::Mode::kCreate, "x");
  EXPECT_FALSE(platform::MakeDirs(dir + "/file/below"));
  EXPECT_FALSE(platform::IsDirectory(dir + "/file"));
}

TEST(Files, AbsolutePaths) {
  struct Case {
    const char* path;
    bool absolute;
  } cases[] = {
#ifdef _WIN32
      {"C:\\Users\\x", true}, {"c:/x", true},  {"\\\\server\\share\\x", true},
      {"C:x", false},         {"x\\y", false}, {"", false},
      {"\\x", false},
#else
      {"/home/x", true}, {"/", true}, {"home/x", false}, {"", false}, {"./x", false},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsAbsolutePath(c.path), c.absolute) << c.path;
}

}  // namespace
