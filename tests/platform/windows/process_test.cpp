// Child processes on Windows: the command line rebuilt from the argument vector, exit codes,
// the environment, standard input, no inherited handles, time limits and the process handle.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "child.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

// What the child wrote after the test framework's own lines (see wintest::kPayloadMark).
std::string payload(const std::string& out) {
  // A missing mark returns the whole output wrapped in a note, so the caller's comparison fails
  // and shows what the child really printed.
  size_t at = out.find(wintest::kPayloadMark);
  return at == std::string::npos ? "(no payload in: " + out + ")" : out.substr(at + std::strlen(wintest::kPayloadMark));
}

// Runs the child to its end, for 60 s at most, and returns only its payload. A run that yields no
// exit code is recorded as a failure here and sets *code to -2, which no test expects.
std::string capture(const platform::SpawnOptions& o, int* code) {
  std::string out, error;
  auto rc = platform::RunCaptured(o, 60s, &out, &error);
  EXPECT_TRUE(rc.has_value()) << error;
  *code = rc.value_or(-2);
  return payload(out);
}

TEST(WinSpawn, ArgumentsArriveAsGiven) {
  // Each case is one argument that the command line must carry through the C runtime's split.
  const std::vector<std::string> args = {
      "plain", "with space", "", "quote\"inside", "trailing\\", "back\\\\\"slash", "tab\there",
      "C:\\Program Files\\x\\", "Привет, мир", "%PATH%", "a&b|c>d", "-dash"};
  int code = 0;
  std::string out = capture(wintest::ChildOptions("args", args), &code);
  EXPECT_EQ(code, 0);
  // The brackets make the borders of an argument visible: the empty one must come back as "[]",
  // and one split at a space would show up as two lines.
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(out, want);
}

TEST(WinSpawn, ExitCodesComeBack) {
  // Exit codes on Windows are 32 bits wide: 1000 must come back whole, where a cut to eight bits
  // would give 232.
  for (int c : {0, 1, 42, 255, 1000}) {
    std::string error;
    platform::Pid pid = platform::Spawn(wintest::ChildOptions("exit", {std::to_string(c)}), &error);
    ASSERT_GT(pid, 0) << error;
    EXPECT_EQ(platform::WaitProcess(pid), c);
    EXPECT_EQ(platform::WaitProcess(pid), -1) << "a collected child is no longer ours";
  }
}

TEST(WinSpawn, EnvironmentChangesReachTheChild) {
  // The variables are set in this process because the child starts from our environment. KEEP
  // passes untouched, DROP is removed, SWAP is replaced and NEW exists only in extraEnv. A removed
  // variable is printed with nothing after the "=".
  SetEnvironmentVariableW(L"ORVANE_TEST_KEEP", L"kept");
  SetEnvironmentVariableW(L"ORVANE_TEST_DROP", L"dropped");
  SetEnvironmentVariableW(L"ORVANE_TEST_SWAP", L"old");
  auto o = wintest::ChildOptions("env", {"ORVANE_TEST_KEEP", "ORVANE_TEST_DROP", "ORVANE_TEST_SWAP", "ORVANE_TEST_NEW"});
  o.extraEnv.push_back("orvane_test_swap=new");  // names are matched without regard to case
  o.extraEnv.push_back("ORVANE_TEST_NEW=fresh");
  o.removeEnv = {"ORVANE_TEST_DROP"};
  int code = 0;
  EXPECT_EQ(capture(o, &code),
            "ORVANE_TEST_KEEP=kept\nORVANE_TEST_DROP=\nORVANE_TEST_SWAP=new\nORVANE_TEST_NEW=fresh\n");
  EXPECT_EQ(code, 0);
}

TEST(WinSpawn, StandardInputIsFedAndClosed) {
  auto o = wintest::ChildOptions("echo");
  // These 200003 bytes are far more than a small pipe buffer takes at once, and the closing "end"
  // makes a lost tail show up in the comparison.
  o.stdinData = std::string(200000, 'x') + "end";
  int code = 0;
  EXPECT_EQ(capture(o, &code), *o.stdinData);
  EXPECT_EQ(code, 0);
}

TEST(WinSpawn, InheritableHandlesStayWithUs) {
  // An inheritable handle made the careless way, as a library might: a file whose name the
  // child looks for behind the same handle value.
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  std::wstring path = std::wstring(dir) + L"orvane-inherit-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  // The TRUE marks the handle as inheritable: a child created with general handle inheritance
  // would receive it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // The file is deleted when its last handle closes, so CloseHandle below is the whole cleanup.
  // The process id in the name keeps parallel runs apart.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  int code = 0;
  // An inherited handle has the same value in the child, so the number is enough to look it up.
  // The name goes along because that value may by chance belong to some other object of the child.
  capture(wintest::ChildOptions("handle", {std::to_string(reinterpret_cast<uintptr_t>(file)),
                                           "orvane-inherit-" + std::to_string(GetCurrentProcessId())}),
          &code);
  EXPECT_EQ(code, 0) << "the child holds our handle";
  CloseHandle(file);
}

TEST(WinSpawn, OutputFileAndMissingProgram) {
  auto o = wintest::ChildOptions("args", {"to file"});
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  o.stdoutFile = std::string(tmp) + "orvane-spawn-out.txt";
  std::string error;
  platform::Pid pid = platform::Spawn(o, &error);
  ASSERT_GT(pid, 0) << error;
  // The wait comes before the file is opened, so the child has finished writing it.
  EXPECT_EQ(platform::WaitProcess(pid), 0);
  FILE* f = std::fopen(o.stdoutFile.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Zero-filled and read one byte short of its size, so the text is NUL-terminated for payload().
  char buf[4096] = {};
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(payload(buf), "[to file]\n");
  DeleteFileA(o.stdoutFile.c_str());

  // A program that does not exist must fail in Spawn itself, with a reason, and not later as an
  // exit code.
  platform::SpawnOptions missing;
  missing.argv = {"C:\\no\\such\\program.exe"};
  EXPECT_EQ(platform::Spawn(missing, &error), -1);
  EXPECT_FALSE(error.empty());
}

TEST(WinSpawn, LateChildIsKilledAndWaitsHaveLimits) {
  std::string out, error;
  auto t0 = std::chrono::steady_clock::now();
  auto rc = platform::RunCaptured(wintest::ChildOptions("sleep", {"60000"}), 1500ms, &out, &error);
  EXPECT_FALSE(rc.has_value());
  EXPECT_NE(error.find("did not finish in time"), std::string::npos) << error;
  // The bound lies below the child's own 60 s sleep, so a call that merely waited for the child to
  // finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);

  platform::Pid pid = platform::Spawn(wintest::ChildOptions("sleep", {"60000"}), &error);
  ASSERT_GT(pid, 0) << error;
  // A wait that runs out gives no value and leaves the child uncollected, which is why the last
  // WaitProcess can still fetch its code.
  EXPECT_FALSE(platform::WaitProcess(pid, 200ms).has_value());
  EXPECT_EQ(platform::WaitProcessGoneFor(pid, 200ms), platform::GoneWait::kRunning);
  EXPECT_TRUE(platform::KillProcess(pid, false));
  EXPECT_EQ(platform::WaitProcess(pid), 137);
}

TEST(WinProcessHandle, HoldsTheProcessUntilItEnds) {
  std::string error;
  platform::Pid pid = platform::Spawn(wintest::ChildOptions("sleep", {"60000"}), &error);
  ASSERT_GT(pid, 0) << error;
  auto h = platform::ProcessHandle::Open(pid);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->Running());
  EXPECT_NE(h->Program().find("platform_windows_test"), std::string::npos) << h->Program();
  EXPECT_FALSE(h->WaitEnded(100ms));
  EXPECT_TRUE(h->Kill());
  // Ending a process on Windows is asynchronous, so the end is awaited before the handle's answers
  // for a dead process are checked.
  EXPECT_TRUE(h->WaitEnded(10s));
  EXPECT_FALSE(h->Running());
  EXPECT_FALSE(h->Kill());
  EXPECT_EQ(h->Program(), "");
  // Watching the end through the handle does not collect the child: its exit code is still there
  // for WaitProcess.
  EXPECT_EQ(platform::WaitProcess(pid), 137);
}

TEST(WinProcessHandle, WaitGoneSeesAnEndedProcess) {
  std::string error;
  // This child ends by itself after 300 ms, so the wait without a limit below returns.
  platform::Pid pid = platform::Spawn(wintest::ChildOptions("sleep", {"300"}), &error);
  ASSERT_GT(pid, 0) << error;
  EXPECT_TRUE(platform::WaitProcessGone(pid));
  // A process started after us cannot be one whose id we were handed before we started.
  platform::Pid young = platform::Spawn(wintest::ChildOptions("sleep", {"60000"}), &error);
  ASSERT_GT(young, 0) << error;
  EXPECT_FALSE(platform::WaitProcessGone(young, /*startedBeforeUs=*/true));
  // Without the kill this child would outlive the test by up to a minute.
  platform::KillProcess(young, false);
  platform::WaitProcess(young);
  platform::WaitProcess(pid);
}

}  // namespace
