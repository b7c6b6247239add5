// What the executable hands to the desktop: addresses for the browser (one argument, no shell,
// none of our descriptors), and the window itself under Xvfb.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app_harness.h"

namespace orvane::testing {
namespace {

TEST(OpenCommand, PassesTheAddressAsOneArgumentAndNoDescriptors) {
  World world;
  // A stand-in for the desktop's opener, found first on PATH: it records its arguments and
  // the descriptors it was given.
  std::string bin = world.root + "/bin";
  std::filesystem::create_directories(bin);
  std::string record = world.root + "/opened";
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\n"
                                   << "printf '%s|' \"$#\" \"$@\" >> " << record << "\n"
                                   << "ls -l /proc/$$/fd > " << record << ".fds\n"
                                   << "echo >> " << record << "\n";
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  AppRun app(world, {}, {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
  ASSERT_NE(app.waitAddress(), "");
  std::string token = app.pageToken();

  for (const char* refused : {"http://example.org/", "file:///etc/passwd", "https://", " https://x.org/"})
    EXPECT_EQ(app.bridge("open", std::string("[\"") + refused + "\"]", token).body, "{\"r\":null}\n");
  std::string url = "https://example.org/pay?a=1&b=$(touch${IFS}" + world.root + "/pwned)`id`;x|y";
  app.bridge("open", "[\"" + url + "\"]", token);
  ASSERT_TRUE(waitFor([&] { return readAll(record).find('\n') != std::string::npos; }, std::chrono::seconds(40)));
  EXPECT_EQ(readAll(record), "1|" + url + "|\n");
  EXPECT_FALSE(std::filesystem::exists(world.root + "/pwned"));
  std::string fds = readAll(record + ".fds");
  EXPECT_EQ(fds.find(".lock"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_EQ(app.terminate(), 0);
}

// The pid of the orvane process started with the given argument (under xvfb-run it is a grandchild).
platform::Pid findOrvane(const std::string& marker) {
  DIR* proc = ::opendir("/proc");
  platform::Pid found = -1;
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    std::string cmd = readAll(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmd.rfind(kBinary + '\0', 0) == 0 && cmd.find(marker) != std::string::npos) found = std::atoi(e->d_name);
  }
  if (proc) ::closedir(proc);
  return found;
}

TEST(Window, ShowsThePageUnderXvfb) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0 || ::access("/usr/bin/Xvfb", X_OK) != 0)
    GTEST_SKIP() << "Xvfb is not installed";
  World world;
  // The page's first bridge call confirms a version started by the updater: the marker file
  // appears only when the window has loaded the page and the page has reached the bridge.
  std::string nonce = "feedc0de" + std::to_string(::getpid());
  AppRun app(world, {"--updated", nonce},
          {"ORVANE_HEADLESS=", "ASAN_OPTIONS=detect_leaks=0", "WEBKIT_DISABLE_COMPOSITING_MODE=1"},
          {"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"});
  ASSERT_NE(app.waitAddress(std::chrono::seconds(60)), "") << readAll(app.err);
  std::string marker = world.dataDir() + "/update-ok-" + nonce;
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(120))) << readAll(app.err);
  EXPECT_EQ(readAll(marker), "1.0.26");
  EXPECT_TRUE(std::filesystem::is_directory(world.dataDir() + "/webview"));

  platform::Pid orvane = findOrvane(nonce);
  ASSERT_GT(orvane, 0);
  ::kill(orvane, SIGTERM);  // closes the window; the closing steps run and the exit code is 0
  EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0) << readAll(app.err);
  std::string log = readAll(world.dataDir() + "/orvane.log");
  EXPECT_NE(log.find("обновление: версия 1.0.26 запущена и подтвердила работу\r\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvane::testing
