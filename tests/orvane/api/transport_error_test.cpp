// Every row of both failure classifications (the network-failure log's reasons and the probe's
// codes), each produced by a real failing connection on loopback and the program's HTTP client.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "orvane/api/net_fail_log.h"
#include "orvane/http_clients.h"
#include "orvane/probe/classify.h"
#include "support/failing_peers.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

struct Row {
  const char* name;
  // Makes the peer (if any) and gives the URL and, for SOCKS rows, the proxy URL.
  std::function<void(std::unique_ptr<FailingPeer>&, std::string& url, std::string& proxy)> setUp;
  const char* reason;     // the log's reason
  const char* probeCode;  // the probe's code
  bool timeout = false;
};

std::string at(uint16_t port, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/refused/tls/path";
}

const Row kRows[] = {
    {"refused",
     [](auto&, std::string& url, std::string&) { url = at(closedPort()); },
     "соединение отклонено", "server_refused"},
    {"reset",
     [](auto& p, std::string& url, std::string&) {
       p = std::make_unique<FailingPeer>(PeerKind::kResetAfterRequest);
       url = "http://127.0.0.1:" + std::to_string(p->port()) + "/";
     },
     "соединение сброшено", "rejected"},
    // The text names the URL, whose path says "refused" and "tls": the time-out still wins.
    {"timeout awaiting headers",
     [](auto& p, std::string& url, std::string&) {
       p = std::make_unique<FailingPeer>(PeerKind::kSilent);
       url = at(p->port());
     },
     "таймаут (сайт не ответил за 25 с)", "timeout", true},
    {"untrusted certificate",
     [](auto& p, std::string& url, std::string&) {
       p = std::make_unique<FailingPeer>(PeerKind::kUntrustedTls);
       url = "https://127.0.0.1:" + std::to_string(p->port()) + "/";
     },
     "сбой защищённого соединения", "network"},
    {"name not found",
     [](auto&, std::string& url, std::string&) { url = "https://" + std::string(70, 'a') + ".test/"; },
     "не найден адрес сайта (DNS)", "network"},
    {"closed without an answer",
     [](auto& p, std::string& url, std::string&) {
       p = std::make_unique<FailingPeer>(PeerKind::kCloseAfterRequest);
       url = "http://127.0.0.1:" + std::to_string(p->port()) + "/";
     },
     "сбой сети", "rejected"},
    // A tunnel whose far end is gone: the peer hangs up in the middle of the TLS handshake.
    {"closed during the TLS handshake",
     [](auto& p, std::string& url, std::string&) {
       p = std::make_unique<FailingPeer>(PeerKind::kCloseAfterRequest);
       url = "https://127.0.0.1:" + std::to_string(p->port()) + "/";
     },
     "сбой защищённого соединения", "rejected"},
    {"SOCKS server not listening",
     [](auto&, std::string& url, std::string& proxy) {
       url = "https://check.orvane.test/generate_204";
       proxy = "socks5h://127.0.0.1:" + std::to_string(closedPort());
     },
     "соединение отклонено", "server_refused"},
    {"SOCKS reply: connection refused",
     [](auto& p, std::string& url, std::string& proxy) {
       p = std::make_unique<FailingPeer>(PeerKind::kSocksRefuse, 5);
       url = "https://check.orvane.test/generate_204";
       proxy = "socks5h://127.0.0.1:" + std::to_string(p->port());
     },
     "соединение отклонено", "server_refused"},
    {"SOCKS reply: general failure",
     [](auto& p, std::string& url, std::string& proxy) {
       p = std::make_unique<FailingPeer>(PeerKind::kSocksRefuse, 1);
       url = "https://check.orvane.test/generate_204";
       proxy = "socks5h://127.0.0.1:" + std::to_string(p->port());
     },
     "сбой сети", "rejected"},
    {"SOCKS reply: not allowed by ruleset",
     [](auto& p, std::string& url, std::string& proxy) {
       p = std::make_unique<FailingPeer>(PeerKind::kSocksRefuse, 2);
       url = "https://check.orvane.test/generate_204";
       proxy = "socks5h://127.0.0.1:" + std::to_string(p->port());
     },
     "сбой сети", "rejected"},
    {"SOCKS reply: host unreachable",
     [](auto& p, std::string& url, std::string& proxy) {
       p = std::make_unique<FailingPeer>(PeerKind::kSocksRefuse, 4);
       url = "https://check.orvane.test/generate_204";
       proxy = "socks5h://127.0.0.1:" + std::to_string(p->port());
     },
     "сбой сети", "network"},
    {"SOCKS server silent",
     [](auto& p, std::string& url, std::string& proxy) {
       p = std::make_unique<FailingPeer>(PeerKind::kSilent);
       url = "https://check.orvane.test/generate_204";
       proxy = "socks5h://127.0.0.1:" + std::to_string(p->port());
     },
     "таймаут (сайт не ответил за 25 с)", "timeout", true},
    {"SOCKS server resets",
     [](auto& p, std::string& url, std::string& proxy) {
       p = std::make_unique<FailingPeer>(PeerKind::kResetAfterRequest);
       url = "https://check.orvane.test/generate_204";
       proxy = "socks5h://127.0.0.1:" + std::to_string(p->port());
     },
     "соединение сброшено", "rejected"},
    {"SOCKS server hangs up",
     [](auto& p, std::string& url, std::string& proxy) {
       p = std::make_unique<FailingPeer>(PeerKind::kCloseAfterRequest);
       url = "https://check.orvane.test/generate_204";
       proxy = "socks5h://127.0.0.1:" + std::to_string(p->port());
     },
     "сбой сети", "rejected"},
};

TEST(TransportError, EachRealFailureGetsTheWordsOfBothTables) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<FailingPeer> peer;
    std::string url, proxy;
    row.setUp(peer, url, proxy);
    HttpClient::SetLocalProxyForTest(proxy);
    // A SOCKS row goes through the proxy; the others go direct (an empty proxy switches every proxy off).
    HttpClient client({ProxyChoice::kLocalHttp, 1500ms, {}, {}, {}});
    HttpRequest req;
    req.url = url;
    HttpResponse r = client.Do(req);
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.error.rfind("GET \"" + url + "\": ", 0), 0u) << r.error;
    EXPECT_EQ(netFailReason(r.error), row.reason) << r.error;
    EXPECT_EQ(r.timedOut, row.timeout) << r.error;
    EXPECT_EQ(probe::classify(true, r.error, r.timedOut), row.probeCode) << r.error;
  }
  HttpClient::SetLocalProxyForTest("http://127.0.0.1:10809");
}

TEST(TransportError, ProbeWithoutAnyErrorIsUnknownAndDetailIsCut) {
  EXPECT_EQ(probe::classify(false, "", false), "unknown");
  std::string long500(500, 'x');
  EXPECT_EQ(probe::shortDetail(long500).size(), 180u);
  EXPECT_EQ(probe::shortDetail("short"), "short");
  // An unexpected status is not a transport error but still a failure of the check.
  EXPECT_EQ(probe::classify(true, "http 503", false), "network");
}

}  // namespace
}  // namespace orvane::testing
