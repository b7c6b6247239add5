// The single-instance lock: one holder at a time, released by the kernel when the holder dies.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/instance_lock.h"
#include "platform/process.h"

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-lock-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstLets) {
  std::unique_ptr<platform::InstanceLock> first, second;
  std::string error;
  ASSERT_EQ(platform::AcquireInstanceLock("app", &first, &error), platform::LockResult::kAcquired) << error;
  EXPECT_EQ(platform::AcquireInstanceLock("app", &second, &error), platform::LockResult::kHeldElsewhere);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(platform::AcquireInstanceLock("other", &second, &error), platform::LockResult::kAcquired);
  first.reset();
  EXPECT_EQ(platform::AcquireInstanceLock("app", &first, &error), platform::LockResult::kAcquired);
  auto perms = std::filesystem::status(dir_ + "/app.lock").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(InstanceLockTest, ReleasedWhenTheHolderIsKilled) {
  std::string path = dir_ + "/app.lock";
  platform::SpawnOptions holder;
  // The lock travels with the descriptor, so the sleeping process itself holds it.
  holder.argv = {"/bin/sh", "-c", "exec 9>\"$0\"; flock --exclusive 9; exec sleep 30", path};
  std::string error;
  platform::Pid pid = platform::Spawn(holder, &error);
  ASSERT_GT(pid, 0) << error;
  std::unique_ptr<platform::InstanceLock> lock;
  platform::LockResult r = platform::LockResult::kAcquired;
  for (int i = 0; i < 200; ++i) {  // until the child has taken it
    r = platform::AcquireInstanceLock("app", &lock, &error);
    // Only once the shell has become `sleep` is the lock held by that one process alone (the
    // flock helper that took it shares the descriptor until it has exited).
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (r == platform::LockResult::kHeldElsewhere && name == "sleep") break;
    lock.reset();
    usleep(20000);
  }
  ASSERT_EQ(r, platform::LockResult::kHeldElsewhere);
  platform::KillProcess(pid, /*graceful=*/false);
  platform::WaitProcess(pid);
  EXPECT_EQ(platform::AcquireInstanceLock("app", &lock, &error), platform::LockResult::kAcquired);
}

}  // namespace
