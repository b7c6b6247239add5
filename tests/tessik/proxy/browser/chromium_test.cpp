// Headless Chromium loads a page with many subresources through each listener of a core started
// from JSON: the origin sees every request come through the core, and once the browser has gone
// the core holds no more descriptors than before it came.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cctype>
#include <thread>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "../integration/origin.h"
#include "../vless/tunnel_world.h"
#include "platform/process.h"
#include "support/devstack_process.h"
#include "support/files.h"
#include "support/tessik_process.h"

namespace tessik::testing {
namespace {

using orvane::testing::ReadWholeFile;
using orvane::testing::TessikProcess;
using namespace std::chrono_literals;

// "origin.test" exists only inside the core, which sends it to the loopback origin; every other
// name and address but 127.0.0.0/8 is blocked, so nothing the browser asks for leaves loopback.
std::string OriginCoreConfig(std::uint16_t originPort) {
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
Browser RunChromium(const std::string& proxy, const std::string& url, std::vector<std::string> extraFlags = {}) {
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
            "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"};
  o.argv.insert(o.argv.end(), extraFlags.begin(), extraFlags.end());
  o.argv.insert(o.argv.end(), {"--dump-dom", url});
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
  TessikProcess core(OriginCoreConfig(origin.port()));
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

// An https page from a loopback `openssl s_server` through the SOCKS listener of a core running the
// generated configuration, over REALITY with the Vision flow to the devstack's tunnel server: the
// browser's TLS 1.3 sessions leave the tunnel's outer layer once their handshakes are done.
TEST(ChromiumThroughTheCore, HttpsPageOverTheVisionTunnel) {
  orvane::testing::DevstackProcess ds;
  ASSERT_TRUE(ds.ok());
  const std::string link = AccessLink(ds, "fi", "browser@example.test");
  ASSERT_NE(link.find("flow=zelt-mork-vision"), std::string::npos) << link;
  TessikProcess core(CoreConfig(link).dump());
  ASSERT_TRUE(core.ok()) << core.err() << core.out();

  // The site: a page, five small scripts and one of 1 MiB, served by s_server from a folder.
  std::string site = (std::filesystem::temp_directory_path() / "vision-site-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(site.data()));
  std::string page = "<!doctype html><html><body><p id=\"status\">loading</p>";
  for (int i = 0; i < 5; ++i) {
    std::ofstream(site + "/s" + std::to_string(i) + ".js") << "window.n = (window.n || 0) + 1;";
    page += "<script src=\"/s" + std::to_string(i) + ".js\"></script>";
  }
  const std::size_t bigLen = 1 << 20;
  std::ofstream(site + "/big.js") << "window.big = '" << std::string(bigLen, 'v') << "';";
  page += "<script src=\"/big.js\"></script><script>if (window.n === 5 && window.big.length === " +
          std::to_string(bigLen) + ") document.getElementById('status').textContent = 'loaded';</script></body></html>";
  std::ofstream(site + "/page.html") << page;
  auto made = RunCmd("cd " + site +
                     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
                     " -addext subjectAltName=DNS:localhost -days 1 -keyout key.pem -out cert.pem 2>&1"
                     " && openssl x509 -in cert.pem -pubkey -noout | openssl pkey -pubin -outform der"
                     " | openssl dgst -sha256 -binary | base64");
  ASSERT_EQ(WEXITSTATUS(made.status), 0) << made.out;
  // The hash is the last line (openssl req talks on the way).
  std::string spki = made.out;
  while (!spki.empty() && std::isspace(static_cast<unsigned char>(spki.back()))) spki.pop_back();
  spki = spki.substr(spki.find_last_of('\n') + 1);
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  platform::SpawnOptions so;
  so.argv = {"/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
             "-cert", site + "/cert.pem", "-key", site + "/key.pem", "-tls1_3", "-WWW"};
  so.workDir = site;
  so.stdoutFile = site + "/server.out";
  so.stderrFile = site + "/server.log";
  std::string error;
  platform::Pid server = platform::Spawn(so, &error);
  ASSERT_GT(server, 0) << error;
  std::this_thread::sleep_for(500ms);

  // "localhost" goes to the proxy (no implicit loopback bypass) and from the core into the tunnel;
  // the browser trusts exactly the site's key.
  Browser b = RunChromium("socks5://127.0.0.1:" + std::to_string(core.port("socks-in")),
                          "https://localhost:" + std::to_string(port) + "/page.html",
                          {"--proxy-bypass-list=<-loopback>", "--ignore-certificate-errors-spki-list=" + spki});
  platform::KillProcess(server, false);
  platform::WaitProcess(server);
  EXPECT_EQ(b.exit, 0) << b.log;
  EXPECT_NE(b.dom.find("<p id=\"status\">loaded</p>"), std::string::npos)
      << b.dom.substr(0, 300) << b.log << ReadWholeFile(site + "/server.log");
  EXPECT_NE(core.out().find("tunneling request to tcp:localhost:" + std::to_string(port)), std::string::npos)
      << core.out();

  auto o = orvane::testing::trusting(ds.caFile(), ds.resolve(), "");
  auto counters = nlohmann::json::parse(orvane::testing::fetch("GET", ds.origin() + "/__devstack/vision", "", o).body,
                                        nullptr, false);
  // Each connection went through the flow. Which ones leave the outer layer, and after how many
  // bytes, depends on where the reads fall on record boundaries (a direction switches at its
  // first write made only of whole records), so only some switch is asked for here; the echo
  // test of the tunnel pins the switch down byte for byte.
  EXPECT_GE(counters.value("connections", 0LL), 1) << counters.dump();
  EXPECT_GE(counters.value("downlinkDirect", 0LL) + counters.value("uplinkDirect", 0LL), 1) << counters.dump();
  EXPECT_EQ(counters.value("downlinkEnded", 0LL) + counters.value("uplinkEnded", 0LL), 0)
      << "TLS 1.3 never ends padding inside the layer: " << counters.dump();
  std::error_code ec;
  std::filesystem::remove_all(site, ec);
}

}  // namespace
}  // namespace tessik::testing
