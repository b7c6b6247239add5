// The update's hand-over on Windows: the program file of a running process cannot be replaced
// in place, but it can be renamed away, a new file put under its name, and that one started.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "child.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

bool copy(const std::string& from, const std::string& to) {
  auto bytes = platform::ReadWholeFile(from);
  if (!bytes) return false;
  platform::File f = platform::File::Open(to, platform::File::Mode::kCreate, 0755);
  return f.WriteAll(*bytes) && f.Sync() && f.Close();
}

TEST(WinHandOver, RunningProgramIsRenamedAwayAndItsSuccessorStarts) {
  const std::string dir = ::testing::TempDir() + "orvane-handover";
  ASSERT_TRUE(platform::MakeDirs(dir));
  const std::string program = dir + "\\Orvane.exe", backup = dir + "\\Orvane.old.exe";
  platform::RemoveFile(backup);
  ASSERT_TRUE(copy(platform::exePath(), program)) << platform::LastFileError();

  // The "old version": this copy, running.
  platform::SpawnOptions running = wintest::ChildOptions("sleep", {"60000"});
  running.argv[0] = program;
  std::string error;
  platform::Pid old = platform::Spawn(running, &error);
  ASSERT_GT(old, 0) << error;

  // Its file is taken out of the way under a new name while it runs (what Windows allows for a
  // running program's file; removing or overwriting it is refused there, and Wine is laxer, so
  // that refusal is not checked here).
  ASSERT_TRUE(platform::RenameFile(program, backup)) << platform::LastFileError();
  EXPECT_TRUE(platform::PathExists(backup));
  EXPECT_FALSE(platform::PathExists(program));

  // The new version goes in under the program's name and is started from there.
  ASSERT_TRUE(copy(platform::exePath(), program)) << platform::LastFileError();
  platform::SpawnOptions next = wintest::ChildOptions("exit", {"7"});
  next.argv[0] = program;
  platform::Pid pid = platform::Spawn(next, &error);
  ASSERT_GT(pid, 0) << error;
  EXPECT_EQ(platform::WaitProcess(pid, 60s), 7);

  EXPECT_TRUE(platform::KillProcess(old, false));
  platform::WaitProcess(old, 30s);
  // Once the old version has ended its file can go.
  EXPECT_TRUE(platform::RemoveFile(backup)) << platform::LastFileError();
  EXPECT_TRUE(platform::RemoveFile(program)) << platform::LastFileError();
}

}  // namespace
