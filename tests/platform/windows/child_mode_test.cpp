// The child side of the process tests (see child.h). Without ORVANE_TEST_CHILD it does nothing.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "child.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/windows/wide.h"

namespace wintest {

platform::SpawnOptions ChildOptions(const std::string& mode, const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.argv = {platform::exePath(), kChildFilter};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.extraEnv = {"ORVANE_TEST_CHILD=" + mode};
  // Children that the tests kill write nothing: under Wine a killed child's copy of the test
  // runner's output pipe can stay open, and the runner would wait for it.
  if (mode == "sleep" || mode == "lock-hold") o.stdoutFile = o.stderrFile = "NUL";
  return o;
}

}  // namespace wintest

namespace {

// Our own arguments after the filter, as the system's parser splits the command line.
std::vector<std::string> childArgs() {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  bool after = false;
  for (int i = 1; i < n; ++i) {
    std::string a = platform::win::Utf8(argv[i]);
    if (after) out.push_back(a);
    if (a == wintest::kChildFilter) after = true;
  }
  LocalFree(argv);
  return out;
}

// Raw bytes on standard output: no newline translation.
void emit(const std::string& text) {
  std::fflush(stdout);
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), DWORD(text.size()), &n, nullptr);
}

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  ExitProcess(UINT(code));
}

TEST(ChildMode, Run) {
  std::string mode = platform::win::Env(L"ORVANE_TEST_CHILD");
  if (mode.empty()) GTEST_SKIP() << "only a child started by the process tests runs this";
  auto args = childArgs();
  emit(wintest::kPayloadMark);
  if (mode == "args") {
    // One line per argument, each between brackets, as UTF-8.
    for (const auto& a : args) emit("[" + a + "]\n");
    finish(0);
  }
  if (mode == "exit") finish(std::atoi(args.at(0).c_str()));
  if (mode == "env") {
    for (const auto& name : args) emit(name + "=" + platform::win::Env(platform::win::Wide(name).c_str()) + "\n");
    finish(0);
  }
  if (mode == "echo") {
    std::string all;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) all.append(buf, n);
    emit(all);
    finish(0);
  }
  if (mode == "handle") {
    // Exit 1 when the handle value names the parent's file here too (it was inherited).
    auto h = reinterpret_cast<HANDLE>(std::strtoull(args.at(0).c_str(), nullptr, 10));
    wchar_t path[MAX_PATH * 2] = {};
    DWORD n = GetFinalPathNameByHandleW(h, path, MAX_PATH * 2, FILE_NAME_NORMALIZED);
    bool leaked = n > 0 && platform::win::Utf8(path).find(args.at(1)) != std::string::npos;
    finish(leaked ? 1 : 0);
  }
  if (mode == "sleep") {
    Sleep(DWORD(std::atoi(args.at(0).c_str())));
    finish(0);
  }
  if (mode == "lock") {
    // Exit 10 + the lock result for the named instance lock.
    std::unique_ptr<platform::InstanceLock> lock;
    std::string error;
    finish(10 + int(platform::AcquireInstanceLock(args.at(0), &lock, &error)));
  }
  if (mode == "lock-hold") {
    std::unique_ptr<platform::InstanceLock> lock;
    std::string error;
    if (platform::AcquireInstanceLock(args.at(0), &lock, &error) != platform::LockResult::kAcquired) finish(2);
    Sleep(INFINITE);
  }
  finish(99);
}

}  // namespace
