// The update's hand-over through the real programs on Windows: orvane.exe runs headless from its
// install folder; the newer build, started as the installer (--update-apply) for that process,
// waits for it to end, renames the running program's file away (Windows allows no other change to
// it), puts itself under the program's name, starts it, and stays only once the new version has
// confirmed (its page's first bridge request).
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>
#include <curl/curl.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "crypto/encoding.h"
#include "crypto/sha.h"
#include "platform/files.h"
#include "platform/process.h"
#include "program.h"

namespace {

using namespace std::chrono_literals;

bool copyFile(const std::string& from, const std::string& to) {
  auto bytes = platform::ReadWholeFile(from);
  if (!bytes) return false;
  platform::File f = platform::File::Open(to, platform::File::Mode::kCreate, 0755);
  return f.WriteAll(*bytes) && f.Close();
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// status and body of a request to the page's server; status 0 when nothing answered.
std::pair<long, std::string> request(const std::string& url, const std::string& token = "", bool post = false) {
  std::string body;
  long status = 0;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  if (post) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("X-OV-Token: " + token).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "[]");
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return {status, body};
}

// The page address a headless program printed on its standard output (the file it went to).
std::string pageAddress(const std::string& outFile, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = platform::ReadWholeFile(outFile).value_or("");
    if (size_t at = out.find("http://127.0.0.1:"); at != std::string::npos) {
      size_t end = out.find('\n', at);
      if (end != std::string::npos) {
        std::string line = out.substr(at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        return line;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// Ends every process whose program file lies in folder (the versions, their guards, the installer).
void endProgramsIn(const std::string& folder) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, e.th32ProcessID);
    if (!p) continue;
    wchar_t name[MAX_PATH * 4];
    DWORD size = DWORD(std::size(name));
    if (QueryFullProcessImageNameW(p, 0, name, &size)) {
      char utf8[MAX_PATH * 12];
      int n = WideCharToMultiByte(CP_UTF8, 0, name, int(size), utf8, int(sizeof(utf8)), nullptr, nullptr);
      std::string image(utf8, n > 0 ? size_t(n) : 0);
      if (_strnicmp(image.c_str(), folder.c_str(), folder.size()) == 0) {
        TerminateProcess(p, 137);
        WaitForSingleObject(p, 10000);
      }
    }
    CloseHandle(p);
  }
  CloseHandle(snap);
}

std::string sha256Hex(const std::string& bytes) {
  auto d = orvane::crypto::Sha256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return orvane::crypto::HexEncode(d);
}

TEST(WinUpdateHandOver, NewerBuildTakesTheRunningProgramsPlaceAndStaysOnceConfirmed) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::random_device random;
  const std::string root = ::testing::TempDir() + "orvane-update-" + std::to_string(random());
  struct EndAll {
    std::string folder;
    ~EndAll() { endProgramsIn(folder); }
  } endAll{root + "\\"};
  const std::string app = root + "\\app", program = app + "\\Orvane.exe";
  const std::string appData = root + "\\roaming", data = appData + "\\Orvane", local = root + "\\local";
  ASSERT_TRUE(platform::MakeDirs(app) && platform::MakeDirs(data + "\\update") && platform::MakeDirs(local));
  const std::string older = platform::ReadWholeFile(wintest::orvaneExe()).value_or("");
  const std::string newer = platform::ReadWholeFile(wintest::orvaneNewerExe()).value_or("");
  ASSERT_FALSE(older.empty() || newer.empty());
  ASSERT_TRUE(copyFile(wintest::orvaneExe(), program)) << platform::LastFileError();
  const std::string installer = data + "\\update\\Orvane.update.exe";
  ASSERT_TRUE(copyFile(wintest::orvaneNewerExe(), installer)) << platform::LastFileError();
  const std::vector<std::string> env = {"APPDATA=" + appData, "LOCALAPPDATA=" + local, "ORVANE_HEADLESS=1"};

  platform::SpawnOptions first;
  first.argv = {program};
  first.extraEnv = env;
  first.stdoutFile = root + "\\out-old";
  first.stderrFile = root + "\\err-old";
  std::string error;
  platform::Pid old = platform::Spawn(first, &error);
  ASSERT_GT(old, 0) << error;
  ASSERT_NE(pageAddress(first.stdoutFile, 90s), "") << platform::ReadWholeFile(first.stderrFile).value_or("");

  platform::SpawnOptions apply;
  apply.argv = {installer, "--update-apply", program, std::to_string(old), "0123456789abcdef", sha256Hex(newer),
                "1.0.26", "1.0.27"};
  apply.extraEnv = env;
  apply.stdoutFile = root + "\\out-new";  // the new version it starts writes here too
  apply.stderrFile = root + "\\err-new";
  platform::Pid installing = platform::Spawn(apply, &error);
  ASSERT_GT(installing, 0) << error;
  // The installer waits for the old version to end (after a hand-over it ends by itself).
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(platform::WaitProcess(installing, 0ms).has_value());
  EXPECT_EQ(platform::ReadWholeFile(program), older);
  ASSERT_TRUE(platform::KillProcess(old, false));
  platform::WaitProcess(old, 30s);

  const std::string address = pageAddress(apply.stdoutFile, 120s);
  ASSERT_NE(address, "") << platform::ReadWholeFile(apply.stderrFile).value_or("");
  auto [status, page] = request(address);
  ASSERT_EQ(status, 200);
  size_t at = page.find("window.__OV_TOKEN=\"");
  ASSERT_NE(at, std::string::npos);
  const std::string token = page.substr(at + 19, 32);
  EXPECT_EQ(request(address + "bridge/version", token, true), std::make_pair(200L, std::string("{\"r\":\"1.0.27\"}\n")));

  EXPECT_EQ(platform::WaitProcess(installing, 90s), 0);
  const std::string log = platform::ReadWholeFile(data + "\\orvane.log").value_or("");
  EXPECT_NE(log.find("обновление: итог ok 1.0.26→1.0.27"), std::string::npos) << log;
  EXPECT_EQ(platform::ReadWholeFile(program), newer) << "the new version runs from the program's place";
  EXPECT_EQ(platform::ReadWholeFile(app + "\\Orvane.old.exe"), older) << "the backup waits for the clean-up";
  EXPECT_FALSE(platform::PathExists(data + "\\update-result.json")) << "a result file only tells of a failure";
}

}  // namespace
