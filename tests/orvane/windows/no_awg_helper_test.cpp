// The Windows build carries no AmneziaWG helper: the AmneziaWG path of the real orvane.exe fails
// with its start error and writes no helper, where the Linux build would start one.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "program.h"

namespace {

TEST(WinAmneziaWG, TheTestModeReportsTheMissingHelper) {
  std::random_device random;
  const std::string appData = ::testing::TempDir() + "orvane-awg-" + std::to_string(random());
  ASSERT_TRUE(platform::MakeDirs(appData));
  const std::string out = appData + "\\findings.txt";
  platform::SpawnOptions o;
  o.argv = {wintest::orvaneExe(), "--awgtest", "0f3c6a2e-8a4b-4c1d-9e2f-3a4b5c6d7e8f", out};
  o.extraEnv = {"APPDATA=" + appData};
  o.stdoutFile = o.stderrFile = platform::kNullDevice;
  std::string error;
  platform::Pid pid = platform::Spawn(o, &error);
  ASSERT_GT(pid, 0) << error;
  EXPECT_EQ(platform::WaitProcess(pid, std::chrono::seconds(60)), 1);
  EXPECT_EQ(platform::ReadWholeFile(out),
            "startAWG error: awg_start_failed: this build carries no AmneziaWG helper\n");
  for (const auto& name : platform::ListFolder(appData + "\\Orvane"))
    EXPECT_EQ(name.find("awg"), std::string::npos) << name << " was written";
}

}  // namespace
