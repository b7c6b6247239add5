// The AmneziaWG path of the real orvane.exe ends a helper that an earlier run left behind before
// it starts its own, but only the process its pid file names while that process runs the data
// folder's own ovawg.exe: the same program from another folder is never ended, and then the
// helper's port is taken and the start fails with that error.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "program.h"

namespace {

using namespace std::chrono_literals;

constexpr int kHelperPort = 10818;

bool answers(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(std::uint16_t(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  closesocket(s);
  return ok;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Ends the processes a case started (a no-op for those already gone), however the case ends.
struct Reaper {
  std::vector<platform::Pid> pids;
  ~Reaper() {
    for (platform::Pid p : pids) {
      platform::KillProcess(p, false);
      platform::WaitProcess(p, std::chrono::seconds(10));
    }
  }
};

TEST(WinAmneziaWG, EndsOnlyTheStrayHelperOfItsOwnDataFolder) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const auto helper = platform::ReadWholeFile(wintest::windowsPath(OVAWG_EXE));
  ASSERT_TRUE(helper && !helper->empty());
  struct Case {
    const char* name;
    bool inDataFolder;
  } cases[] = {{"the data folder's own helper", true}, {"the same program from another folder", false}};
  std::random_device random;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(answers(kHelperPort)) << "something else holds the helper's port";
    const std::string appData = ::testing::TempDir() + "orvane-awg-" + std::to_string(random());
    const std::string data = appData + "\\Orvane", elsewhere = appData + "\\elsewhere";
    ASSERT_TRUE(platform::MakeDirs(data) && platform::MakeDirs(elsewhere));
    const std::string strayExe = (c.inDataFolder ? data : elsewhere) + "\\ovawg.exe";
    writeFile(strayExe, *helper);
    // A configuration the helper accepts; its server is nowhere, which does not keep it from listening.
    writeFile(elsewhere + "\\awg.uapi", "private_key=" + std::string(64, '1') + "\npublic_key=" + std::string(64, '2') +
                                            "\nendpoint=127.0.0.1:9\n");

    platform::SpawnOptions so;
    so.argv = {strayExe, "-c", elsewhere + "\\awg.uapi", "-a", "10.66.1.2", "-l", "127.0.0.1:10818"};
    so.stdoutFile = so.stderrFile = platform::kNullDevice;
    std::string error;
    const platform::Pid stray = platform::Spawn(so, &error);
    ASSERT_GT(stray, 0) << error;
    Reaper reaper{{stray}};
    for (int i = 0; i < 300 && !answers(kHelperPort); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(answers(kHelperPort)) << "the stray helper never listened";
    writeFile(data + "\\ovawg.pid", std::to_string(stray));

    const std::string out = appData + "\\findings.txt";
    platform::SpawnOptions o;
    o.argv = {wintest::orvaneExe(), "--awgtest", "0f3c6a2e-8a4b-4c1d-9e2f-3a4b5c6d7e8f", out};
    o.extraEnv = {"APPDATA=" + appData, "ORVANE_DEV_AWG_PORT=9"};
    o.stdoutFile = o.stderrFile = platform::kNullDevice;
    const platform::Pid orvane = platform::Spawn(o, &error);
    ASSERT_GT(orvane, 0) << error;
    reaper.pids.push_back(orvane);

    if (c.inDataFolder) {
      // Ended by the program (TerminateProcess with 137), which then starts a helper of its own.
      EXPECT_EQ(platform::WaitProcess(stray, 30s), 137);
      std::string newPid;
      for (int i = 0; i < 300; ++i) {
        auto text = platform::ReadWholeFile(data + "\\ovawg.pid");
        if (text && *text != std::to_string(stray) && answers(kHelperPort)) {
          newPid = *text;
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_FALSE(newPid.empty()) << "no helper of its own started";
      platform::KillProcess(orvane, false);
      platform::WaitProcess(orvane, 30s);
      // The helper it started outlives it (it was killed): this test's to end.
      if (!newPid.empty()) {
        const auto started = platform::Pid(std::stol(newPid));
        if (auto h = platform::ProcessHandle::Open(started)) {
          h->Kill();
          h->WaitEnded(10s);
        }
      }
    } else {
      EXPECT_EQ(platform::WaitProcess(orvane, 60s), 1);
      EXPECT_EQ(platform::ReadWholeFile(out),
                "startAWG error: awg_start_failed: 127.0.0.1:10818 is taken by another program\n");
      EXPECT_FALSE(platform::WaitProcess(stray, 0ms).has_value()) << "the program ended a helper not its own";
    }
    for (int i = 0; i < 100 && answers(kHelperPort); ++i) std::this_thread::sleep_for(100ms);
  }
  WSACleanup();
}

}  // namespace
