// Headless Chromium loads a page with many subresources through each listener of a core started
// from JSON: the origin sees every request come through the core, and once the browser has gone
// the core holds no more descriptors than before it came.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "../integration/origin.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/tessik_process.h"

namespace tessik::testing {
namespace {

using orvane::testing::ReadWholeFile;
using orvane::testing::TessikProcess;
using namespace std::chrono_literals;

// "origin.test" exists only inside the core, which sends it to the loopback origin; every other
// name and address but 127.0.0.0/8 is blocked, so nothing the browser asks for leaves loopback.
std::string CoreConfig(std::uint16_t originPort) {
  return R"({
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"tag": "socks-in", "listen": "127.0.0.1", "port": "0", "protocol": "socks", "settings": {"auth": "noauth"}},
    {"tag": "http-in", "listen": "127.0.0.1", "port": "0", "protocol": "http"}
  ],
  "outbounds": [
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "to-origin", "protocol": "freedom", "settings": {"redirect": "127.0.0.1:)" +
         std::to_string(originPort) + R"("}},
    {"tag": "block", "protocol": "blackhole"}
  ],
  "routing": {"rules": [
    {"type": "field", "domain": ["full:origin.test"], "outboundTag": "to-origin"},
    {"type": "field", "ip": ["127.0.0.0/8"], "outboundTag": "direct"},
    {"type": "field", "network": "tcp,udp", "outboundTag": "block"}
  ]}
})";
}

struct Browser {
  int exit = -1;
  std::string dom;
  std::string log;
};

// One headless Chromium run with its own profile: loads the URL and prints the DOM after load.
Browser RunChromium(const std::string& proxy, const std::string& url) {
  Browser b;
  std::string tmpl = (std::filesystem::temp_directory_path() / "chromium-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return b;
  platform::SpawnOptions o;
  o.argv = {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            // Plain http stays plain: no upgrade attempt to https first.
            "--disable-features=HttpsUpgrades", "--user-data-dir=" + tmpl + "/profile",
            "--proxy-server=" + proxy,
            // The browser resolves nothing itself; names go to the proxy.
            "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1", "--dump-dom", url};
  o.stdoutFile = tmpl + "/dom";
  o.stderrFile = tmpl + "/log";
  std::string error;
  platform::Pid pid = platform::Spawn(o, &error);
  if (pid > 0) {
    auto code = platform::WaitProcess(pid, 120s);
    if (!code) {
      platform::KillProcess(pid, false);
      code = platform::WaitProcess(pid);
    }
    b.exit = code.value_or(-1);
  }
  b.dom = ReadWholeFile(tmpl + "/dom");
  b.log = error + ReadWholeFile(tmpl + "/log");
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return b;
}

TEST(ChromiumThroughTheCore, PageWithManySubresourcesThroughEachListener) {
  Origin origin;
  TessikProcess core(CoreConfig(origin.port()));
  ASSERT_TRUE(core.ok()) << core.err() << core.out();
  struct Case {
    const char* name;
    std::string proxy;
    bool plainHttp;  // the listener forwards each request itself (else a tunnel carries the browser's bytes)
  };
  const Case cases[] = {
      {"socks5", "socks5://127.0.0.1:" + std::to_string(core.port("socks-in")), false},
      {"http", "http://127.0.0.1:" + std::to_string(core.port("http-in")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int baseline = core.openDescriptors();
    const auto before = origin.seen().size();
    Browser b = RunChromium(c.proxy, "http://origin.test/page");
    EXPECT_EQ(b.exit, 0) << b.log;
    EXPECT_NE(b.dom.find("<p id=\"done\">loaded</p>"), std::string::npos) << b.dom.substr(0, 300) << b.log;

    auto seen = origin.seen();
    std::set<std::string> targets;
    for (auto i = before; i < seen.size(); ++i) {
      const auto& head = seen[i].head;
      targets.insert(seen[i].target());
      EXPECT_NE(head.find("\nHost: origin.test\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("Proxy-"), std::string::npos) << head;
      // The HTTP listener closes each upstream request after its response.
      if (c.plainHttp) {
        EXPECT_NE(head.find("\nConnection: close\n"), std::string::npos) << head;
      }
    }
    EXPECT_EQ(targets.count("/page"), 1u);
    for (const auto& t : Origin::subresources()) EXPECT_EQ(targets.count(t), 1u) << t;

    // Every connection the browser opened has ended in the core too.
    EXPECT_LE(core.waitForDescriptorsAtMost(baseline, 60s), baseline) << c.name;
  }
}

}  // namespace
}  // namespace tessik::testing
