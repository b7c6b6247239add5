// The application log: formatting, CR LF line ends and rotation exactly past 524,288 bytes.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "orvane/app_log.h"
#include "fresh_dir.h"
#include "orvane/state.h"

namespace orvane {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogFormat, Placeholders) {
  EXPECT_EQ(formatLog("запуск Orvane %s", {"1.0.26"}), "запуск Orvane 1.0.26");
  EXPECT_EQ(formatLog("%d,%d", {-5, 7u}), "-5,7");
  EXPECT_EQ(formatLog("ok=%v %s→%s", {true, "1.0.25", "1.0.26"}), "ok=true 1.0.25→1.0.26");
  EXPECT_EQ(formatLog("ключ %q", {"a\"b\\c\nd\te\x01"}), "ключ \"a\\\"b\\\\c\\nd\\te\\x01\"");
  EXPECT_EQ(formatLog("%q", {"Имя"}), "\"Имя\"");
  EXPECT_EQ(formatLog("100%% %s", {}), "100% %!s(MISSING)");
  EXPECT_EQ(formatLog("tail %", {}), "tail %");
}

class LogOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dataDir = testing::freshDir("log");
    path_ = dataDir + "/orvane.log";
  }
  void TearDown() override {
    std::filesystem::remove_all(dataDir);
    dataDir.clear();
  }
  std::string path_;
};

TEST_F(LogOnDisk, OneLineWithLocalTimeAndCrLfEvenAroundBreaks) {
  logLine("сеть: %s", "first\nsecond");
  std::string text = readAll(path_);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d сеть: first\nsecond\r\n)")))
      << text;
#ifndef _WIN32  // on Windows the folder's access list applies
  struct stat sb;
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
#endif
}

TEST_F(LogOnDisk, RotatesOnlyPastTheLimit) {
  std::ofstream(path_, std::ios::binary) << std::string(kLogRotateBytes, 'x');
  logLine("one");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".1"));
  uint64_t grown = std::filesystem::file_size(path_);
  EXPECT_EQ(grown, kLogRotateBytes + std::string("2026-01-01 00:00:00 one\r\n").size());

  logLine("two");
  ASSERT_TRUE(std::filesystem::exists(path_ + ".1"));
  EXPECT_EQ(std::filesystem::file_size(path_ + ".1"), grown);
  std::string fresh = readAll(path_);
  EXPECT_EQ(fresh.size(), std::string("2026-01-01 00:00:00 two\r\n").size());
  EXPECT_EQ(fresh.substr(19), " two\r\n");

  // An older generation is replaced.
  std::ofstream(path_, std::ios::binary | std::ios::app) << std::string(kLogRotateBytes, 'y');
  logLine("three");
  EXPECT_EQ(readAll(path_ + ".1").substr(0, 19 + 6), fresh.substr(0, 19) + " two\r\n");
}

TEST_F(LogOnDisk, NothingBeforeTheStateIsLoadedOrWhenUnwritable) {
  std::string dir = dataDir;
  dataDir.clear();
  logLine("dropped");
  dataDir = dir;
  EXPECT_FALSE(std::filesystem::exists(path_));
  dataDir = dir + "/missing/folder";
  logLine("dropped too");
  dataDir = dir;
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace orvane
