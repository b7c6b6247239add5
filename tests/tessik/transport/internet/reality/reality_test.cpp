// The REALITY client against the test world's tunnel server and real site, on loopback.
#include "tessik/transport/internet/reality/reality.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "crypto/mldsa65.h"
#include "crypto/x25519.h"
#include "pki.h"
#include "real_site.h"
#include "reality_server.h"
#include "tessik/common/buf/pool.h"
#include "tessik/common/buf/readers.h"
#include "tessik/common/net/tcp_conn.h"
#include "tessik/transport/internet/dial.h"
#include "tessik/transport/internet/memory_stream_config.h"
#include "tessik/transport/internet/reality/reality.h"
#include "tls/messages.h"
#include "../../../co_run.h"

namespace tessik::internet::reality {
namespace {

namespace asio = boost::asio;
namespace crypto = orvane::crypto;
namespace tls = orvane::tls;
using testing::RunCo;

// The same name goes into the site's certificate, the client's ServerName and the key of the
// spider's path set, so the three have to stay equal.
constexpr char kName[] = "www.orvane.test";
// Eight bytes with the unused tail zero; the opened authenticator shows it as 0123abcd00000000.
const std::array<std::uint8_t, 8> kShortId{0x01, 0x23, 0xab, 0xcd, 0, 0, 0, 0};

// Reads "key value" lines into a map. The first space ends the key, so a value may itself hold
// spaces; empty lines and lines starting with # are skipped.
std::map<std::string, std::string> vectors() {
  std::ifstream f(std::string(ORVANE_TEST_DATA_DIR) + "/reality-authenticator.txt");
  std::map<std::string, std::string> v;
  std::string k, val;
  for (std::string line; std::getline(f, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.find(' ');
    v[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return v;
}

// Expects well-formed hex, since the decoded result is dereferenced without a check.
tls::Bytes hex(const std::string& s) { return *crypto::HexDecode(s); }

// One test world for the whole process: the CA (the system trust store reads it once), the real
// site and a tunnel server that echoes what it carries.
struct World {
  std::filesystem::path dir;
  devstack::ServerCert siteCert;
  devstack::RealSite site;
  // One key pair for the whole world: servers get the private half and Config() the public half,
  // so any server from Server() and any unchanged Config() fit together.
  crypto::X25519KeyPair key = crypto::X25519Generate();
  // Guards hellos, which the servers' onHello callback fills while tests clear and copy it.
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> hellos;

  // SSL_CERT_FILE has to be set before the first certificate check of the process. Tests meet this
  // by taking their servers and configurations from world().
  World() {
    char tmpl[] = "/tmp/reality-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string err;
    // No test can run without the site, and a constructor has no test result to fail, so a failure
    // here ends the process.
    if (!devstack::makeServerCert(dir, {kName}, siteCert, err) || !site.start(siteCert.certPem, siteCert.keyPem, 0, err))
      std::abort();
    ::setenv("SSL_CERT_FILE", siteCert.caFile.c_str(), 1);
  }
  ~World() { std::filesystem::remove_all(dir); }

  // Starts another tunnel server on a port the system picks; callers ask it for port(). By default
  // it accepts what Config() produces and relays refused clients to the shared real site.
  std::unique_ptr<devstack::RealityServer> Server(std::function<void(devstack::RealityServerOptions&)> tweak = {}) {
    devstack::RealityServerOptions o;
    o.privateKey = key.privateKey;
    o.shortIds = {kShortId};
    o.realSitePort = site.port();
    // Echoes until the client closes or a write fails; returning ends the service of that
    // connection.
    o.serve = [](devstack::ByteStream& s) {
      std::uint8_t buf[4096];
      for (long n; (n = s.Read(buf, sizeof buf)) > 0;)
        if (!s.WriteAll(buf, static_cast<std::size_t>(n))) return;
    };
    o.onHello = [this](const std::vector<std::uint8_t>& raw) {
      std::lock_guard lock(mu);
      hellos.push_back(raw);
    };
    // The tweak runs after the defaults and before the start, so it can replace any of them, for
    // example clear the short ids to have every client refused.
    if (tweak) tweak(o);
    auto s = std::make_unique<devstack::RealityServer>();
    std::string err;
    EXPECT_TRUE(s->start(std::move(o), 0, err)) << err;
    return s;
  }

  // Returns a fresh copy that matches Server(); tests change one field of it to provoke one
  // failure.
  config::RealityConfig Config() const {
    config::RealityConfig c;
    c.ServerName = kName;
    c.Fingerprint = "chrome";
    c.PublicKey.assign(key.publicKey.begin(), key.publicKey.end());
    c.ShortId = kShortId;
    c.SpiderX = "/";
    return c;
  }
};

// Built on first use and kept until the process exits, so the site's port, the key and the learnt
// spider paths carry over from test to test.
World& world() {
  static World* w = new World();
  return *w;
}

// What a dial gave: the connection, or the error.
struct Dialed {
  std::shared_ptr<Connection> conn;
  Error err;
  // The connection alone decides; err has a meaning only when conn is null.
  bool Ok() const { return conn != nullptr; }
  const Error& error() const { return err; }
  std::shared_ptr<Connection>& operator*() { return conn; }
};

asio::awaitable<Dialed> dial(std::uint16_t port, config::RealityConfig cfg) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  co_await sock.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  auto conn = std::make_shared<net::TcpConn>(std::move(sock));
  auto r = co_await UClient(session::Context{}, conn, std::make_shared<const config::RealityConfig>(std::move(cfg)),
                            net::TCPDestination(net::ParseAddress("127.0.0.1"), port));
  if (!r.Ok()) co_return Dialed{nullptr, r.error()};
  co_return Dialed{*r, Error()};
}

// Returns the echoed text, or the failing step with its error, so a plain comparison with the sent
// text also reports why it failed. Both parameters are taken by value because the coroutine's
// frame must own them across its suspensions. The whole text is written before the first read, so
// early echoes have to wait in buffers on the way.
asio::awaitable<std::string> echo(std::shared_ptr<Connection> c, std::string text) {
  auto w = co_await net::WriteAllBytes(*c, crypto::AsBytes(text));
  if (w.err) co_return "write: " + w.err.String();
  std::string got(text.size(), '\0');
  auto r = co_await net::ReadFull(*c, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
  if (r) co_return "read: " + r.String();
  co_return got;
}

// Waits up to 5 s for the real site to have seen `n` requests.
std::vector<devstack::RealSiteRequest> siteRequests(std::size_t n) {
  // 500 rounds of 10 ms. Running out of time is no error here: the caller gets what has arrived
  // and checks the count itself.
  for (int i = 0; i < 500 && world().site.requests().size() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return world().site.requests();
}

// Replays one recorded handshake: the recorded key, time and short id go in, and each intermediate
// value must equal the one in the vector file. The server's check then has to accept the same
// bytes.
TEST(RealityVectors, AuthenticatorAndCertificateHmacMatchTheOutsideValues) {
  auto v = vectors();
  tls::ClientHelloState hello;
  hello.raw = hex(v["client_hello_zero_session_id"]);
  // The parser takes the message body, so the handshake header of one type byte and three length
  // bytes is skipped.
  hello.hello = *tls::ParseClientHello(std::span(hello.raw).subspan(4));
  // The recorded private key replaces a random one; without it the shared secret, and all that
  // follows from it, would differ on each run.
  auto share = tls::KeySharePrivate::FromX25519Private(hex(v["client_x25519_private"]));
  hello.keyShares.push_back(std::move(*share));
  // An id shorter than eight bytes is filled up with zeros on the right.
  auto shortText = hex(v["short_id_text"]);
  std::array<std::uint8_t, 8> shortId{};
  std::copy(shortText.begin(), shortText.end(), shortId.begin());
  EXPECT_EQ(crypto::HexEncode(SessionIdPlaintext(std::stoul(v["unix_time"]), shortId)), v["session_id_plaintext"]);

  config::RealityConfig cfg;
  cfg.PublicKey = *crypto::Base64UrlDecode(v["server_public_key_base64url"]);
  cfg.ShortId = shortId;
  tls::Fingerprint fp{"chrome", "Chrome", "auto", 0};
  // Sealing works in place: it returns the authentication key and writes the sealed session id
  // into both the parsed hello and the raw bytes, which is why both are compared below.
  auto key = SealHello(hello, fp, cfg, static_cast<std::uint32_t>(std::stoul(v["unix_time"])));
  ASSERT_TRUE(key.Ok()) << key.error().String();
  EXPECT_EQ(crypto::HexEncode(*key), v["auth_key"]);
  EXPECT_EQ(crypto::HexEncode(hello.hello.sessionId), v["sealed_session_id"]);
  EXPECT_EQ(crypto::HexEncode(hello.raw), v["client_hello_sent"]);
  // A tunnel server puts this HMAC of its Ed25519 public key where the certificate's signature
  // belongs; knowing the key, the client can recompute it.
  EXPECT_EQ(crypto::HexEncode(crypto::Hmac(crypto::HashAlg::kSha512, *key, hex(v["certificate_ed25519_public"]))),
            v["certificate_signature_hmac_sha512"]);

  // The test world's server opens it too, and only inside its time window.
  devstack::RealityServerOptions o;
  auto priv = hex(v["server_x25519_private"]);
  std::copy(priv.begin(), priv.end(), o.privateKey.begin());
  o.shortIds = {shortId};
  const std::int64_t t = std::stoll(v["unix_time"]);
  auto sent = hex(v["client_hello_sent"]);
  // 30 seconds of difference pass, while 121 seconds are refused whether the server's clock is
  // ahead or behind.
  auto ok = devstack::CheckRealityHello(sent.data(), sent.size(), o, t + 30);
  EXPECT_EQ(ok.refused, "");
  EXPECT_EQ(crypto::HexEncode(ok.authKey), v["auth_key"]);
  EXPECT_EQ(devstack::CheckRealityHello(sent.data(), sent.size(), o, t + 121).refused, "stale time");
  EXPECT_EQ(devstack::CheckRealityHello(sent.data(), sent.size(), o, t - 121).refused, "stale time");
  // From here the time is exact and one option at a time is wrong, so the refusal text can have
  // one cause. The right short id is put back before the version is changed.
  o.shortIds = {kShortId};
  EXPECT_EQ(devstack::CheckRealityHello(sent.data(), sent.size(), o, t).refused, "unknown short id");
  o.shortIds = {shortId};
  // The client announces 26.3.27 (the bytes 1a 03 1b), just below the version set here.
  o.version = {26, 3, 28};
  EXPECT_EQ(devstack::CheckRealityHello(sent.data(), sent.size(), o, t).refused, "client version");
}

TEST(RealityClient, HandshakeWithTheTunnelServerIsVerifiedAndCarriesBytes) {
  auto server = world().Server();
  asio::io_context io;
  ::testing::internal::CaptureStdout();
  auto conn = RunCo(io, dial(server->port(), world().Config()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "without Show nothing is printed";
  ASSERT_TRUE(conn.Ok()) << conn.error().String();
  // The dial returns the general Connection, and Verified() exists on the REALITY type. It is true
  // when the certificate carried the tunnel server's proof, not merely a valid chain.
  auto* u = dynamic_cast<UConn*>(conn.conn.get());
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->Verified());
  ASSERT_TRUE(u->HandshakeAddress().has_value());
  EXPECT_EQ(*u->HandshakeAddress(), net::ParseAddress(kName));
  // A TLS record carries at most 16384 bytes, so 100000 bytes need at least seven. The running
  // alphabet makes a lost or swapped piece visible.
  std::string big(100000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(RunCo(io, echo(*conn, "hello through the tunnel")), "hello through the tunnel");
  EXPECT_EQ(RunCo(io, echo(*conn, big)), big);
  (*conn)->Close();

  // Without a server name the destination's address is the name.
  auto cfg = world().Config();
  cfg.ServerName.clear();
  auto byAddress = RunCo(io, dial(server->port(), cfg));
  ASSERT_TRUE(byAddress.Ok()) << byAddress.error().String();
  EXPECT_EQ(*dynamic_cast<UConn*>(byAddress.conn.get())->HandshakeAddress(), net::ParseAddress("127.0.0.1"));
  (*byAddress)->Close();
  // The server counts a handshake once the client's Finished is in, a moment after the client returned.
  for (int i = 0; i < 500 && server->accepted() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server->accepted(), 2);
  // Neither connection was passed on to the real site, so both successes came from the tunnel
  // server itself.
  EXPECT_EQ(server->relayed(), 0);
}

// Reads parked on idle tunnel connections hold no buffers; each gets its data once it comes.
TEST(RealityClient, IdleReadsHoldNoBuffers) {
  constexpr int kConns = 20;
  auto server = world().Server();
  asio::io_context io;
  std::vector<std::shared_ptr<Connection>> conns;
  for (int i = 0; i < kConns; ++i) {
    auto d = RunCo(io, dial(server->port(), world().Config()));
    ASSERT_TRUE(d.Ok()) << d.error().String();
    conns.push_back(*d);
  }
  std::vector<std::string> got(kConns);
  int done = 0;
  // Taken after all the handshakes, so their allocations do not count.
  const std::uint64_t before = buf::pool::FreshAllocations();
  for (int i = 0; i < kConns; ++i) {
    // co_spawn receives the lambda itself and keeps it for the life of the coroutine; the captured
    // i would dangle if the lambda were called here and just its awaitable passed on.
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto reader = buf::NewReader(conns[i]);
      buf::ReadResult r = co_await reader->ReadMultiBuffer();
      got[i] = r.mb.String();
      ++done;
    }, asio::detached);
  }
  // Earlier runs can leave the context stopped, and poll() would then return at once without
  // starting a reader.
  io.restart();
  // Runs what is ready without blocking: every reader advances to its read and is parked there, as
  // no data has been sent yet.
  io.poll();
  ASSERT_EQ(done, 0);
  // One buffer per parked read would give 20 new allocations; two are tolerated.
  EXPECT_LE(buf::pool::FreshAllocations() - before, 2u);
  for (int i = 0; i < kConns; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      std::string text = "ping " + std::to_string(i);
      co_await net::WriteAllBytes(*conns[i], crypto::AsBytes(text));
    }, asio::detached);
  }
  // Handles one event at a time until all readers have finished. It also stops when the context
  // has no work left, and a reader without data then shows up in the comparison below.
  while (done < kConns && io.run_one() > 0) {
  }
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(got[i], "ping " + std::to_string(i));
  for (auto& c : conns) c->Close();
}

TEST(RealityClient, SealedSessionIdDiffersOnEveryConnectionAndAnOutsideScriptOpensIt) {
  auto server = world().Server();
  asio::io_context io;
  {
    // The list is shared by all tests, and the count of three below needs it empty. The lock is
    // released before dialling because onHello takes it too.
    std::lock_guard lock(world().mu);
    world().hellos.clear();
  }
  for (int i = 0; i < 3; ++i) {
    auto conn = RunCo(io, dial(server->port(), world().Config()));
    ASSERT_TRUE(conn.Ok()) << conn.error().String();
    (*conn)->Close();
  }
  std::vector<std::vector<std::uint8_t>> hellos;
  {
    std::lock_guard lock(world().mu);
    hellos = world().hellos;
  }
  ASSERT_EQ(hellos.size(), 3u);
  std::set<std::string> ids;
  // The captured bytes start with the 5-byte record header. Then come 4 bytes of handshake header,
  // 2 of version, 32 of random and 1 of session id length, 39 in all, so the 32-byte id starts at
  // offset 44.
  for (const auto& h : hellos) ids.insert(crypto::HexEncode(std::span(h).subspan(5 + 39, 32)));
  EXPECT_EQ(ids.size(), 3u);

  // The authenticator opened by Python's cryptography package from the captured bytes and the key.
  std::string cmd = "python3 " ORVANE_SOURCE_DIR "/tests/tessik/transport/internet/reality/open_authenticator.py " +
                    crypto::HexEncode(hellos[0]) + " " + crypto::HexEncode(world().key.privateKey);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[128] = {};
  std::size_t n = std::fread(out, 1, sizeof out - 1, p);
  // pclose waits for the script and returns its exit status. One byte of the zeroed buffer was
  // left unread, so it can be printed as a string.
  ASSERT_EQ(::pclose(p), 0) << out;
  std::string plain(out, n);
  while (!plain.empty() && plain.back() == '\n') plain.pop_back();
  // 32 hex digits are 16 bytes: 4 with the version, 4 with the time and 8 with the short id.
  ASSERT_EQ(plain.size(), 32u) << plain;
  EXPECT_EQ(plain.substr(0, 8), "1a031b00");
  EXPECT_EQ(plain.substr(16), "0123abcd00000000");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Digits 8 to 15 are the Unix time in hex, which may differ from this machine's clock by a
  // minute at most.
  EXPECT_LE(std::llabs(static_cast<long long>(std::stoul(plain.substr(8, 8), nullptr, 16)) - now), 60);
}

// Refused hellos end at the real site: the client meets a genuine certificate, browses for a
// moment and fails.
TEST(RealityClient, RefusedHellosReachTheRealSiteAndTheSpider) {
  struct Case {
    const char* name;
    std::function<void(devstack::RealityServerOptions&)> tweak;
  };
  // Only the server is changed, so the client sends a well-formed hello in both cases and cannot
  // tell which reason made it end at the real site.
  const Case cases[] = {
      {"stale time", [](devstack::RealityServerOptions& o) { o.clockSkewSeconds = 3600; }},
      {"wrong short id", [](devstack::RealityServerOptions& o) { o.shortIds = {{9, 9, 9, 9, 0, 0, 0, 0}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The site is shared, so requests from earlier tests and cases would spoil the count of one
    // below.
    world().site.clearRequests();
    auto server = world().Server(c.tweak);
    asio::io_context io;
    auto conn = RunCo(io, dial(server->port(), world().Config()));
    ASSERT_FALSE(conn.Ok());
    // The site's certificate passes ordinary verification here but lacks the tunnel server's
    // proof. That combination has its own error text and is what starts the spider.
    EXPECT_EQ(conn.error().String(), "REALITY: processed invalid connection");
    EXPECT_EQ(server->relayed(), 1);
    EXPECT_EQ(server->accepted(), 0);
    // The spider runs on after the dial returned: let the context work until the page was fetched.
    std::thread t([&io] {
      // run_for works in its own thread while this one polls the site, and returns early once the
      // spider is done. The join has to come before io goes out of scope.
      io.restart();
      io.run_for(std::chrono::seconds(5));
    });
    auto seen = siteRequests(1);
    t.join();
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.protocol, "h2");
    EXPECT_EQ(r.method, "GET");
    // The first visit picks from the name's path set: "/" at first, learnt paths later.
    auto known = SpiderPaths(kName);
    EXPECT_TRUE(std::count(known.begin(), known.end(), r.path)) << r.path;
    EXPECT_NE(r.header("user-agent").find("Chrome/"), std::string::npos);
    EXPECT_EQ(r.header("sec-fetch-mode"), "navigate");
    EXPECT_EQ(r.header("sec-ch-ua"), ChromeBrandList(ChromeMajorVersion()));
    // No padding length is configured, so the value is empty; the next test sets the length to 3
    // and gets 000.
    EXPECT_EQ(r.header("cookie"), "padding=");
    // The page's own links joined the path set; the stylesheet and the absolute link did not add dots.
    auto paths = SpiderPaths(kName);
    EXPECT_TRUE(std::count(paths.begin(), paths.end(), "/about"));
    EXPECT_TRUE(std::count(paths.begin(), paths.end(), "/contact"));
    EXPECT_FALSE(std::count(paths.begin(), paths.end(), "/site.css"));
  }
}

TEST(RealityClient, ExtraSpiderTasksBrowseWithRefererCookiesAndBounds) {
  world().site.clearRequests();
  // With no short id allowed, every hello is refused and relayed to the real site.
  auto server = world().Server([](devstack::RealityServerOptions& o) { o.shortIds.clear(); });
  auto cfg = world().Config();
  cfg.SpiderY = {3, 3, 2, 2, 2, 2, 0, 0, 0, 0};  // 3-char cookies, 2 extra tasks of 2 requests
  asio::io_context io;
  auto conn = RunCo(io, dial(server->port(), cfg));
  ASSERT_FALSE(conn.Ok());
  std::thread t([&io] {
    io.restart();
    io.run_for(std::chrono::seconds(5));
  });
  // The first visit plus 2 tasks of 2 requests gives 5.
  auto seen = siteRequests(5);
  t.join();
  ASSERT_EQ(seen.size(), 5u);
  int withReferer = 0, twoCookies = 0;
  for (const auto& r : seen) {
    // rfind from position 0 tests for a prefix, and the comparison adds 1 or 0 to the counter.
    withReferer += r.header("referer").rfind("https://www.orvane.test/", 0) == 0;
    twoCookies += r.header("cookie") == "padding=000; padding=000";
    EXPECT_EQ(r.path[0], '/');
  }
  // Four of the five requests name a page of the site as the one they came from; one, as a first
  // visit would, does not.
  EXPECT_EQ(withReferer, 4);
  EXPECT_EQ(twoCookies, 2);
}

TEST(RealityClient, CertificateFailingVerificationFailsWithoutSpider) {
  // A site whose certificate comes from a CA nobody trusts.
  char tmpl[] = "/tmp/reality-other-XXXXXX";
  // The second CA gets a directory of its own, so the world's certificate files stay untouched.
  std::string other = ::mkdtemp(tmpl);
  devstack::ServerCert cert;
  std::string err;
  ASSERT_TRUE(devstack::makeServerCert(other, {kName}, cert, err)) << err;
  devstack::RealSite untrusted;
  ASSERT_TRUE(untrusted.start(cert.certPem, cert.keyPem, 0, err)) << err;
  // The refused client is relayed to this site instead of the world's and so meets a certificate
  // outside its trust store.
  auto server = world().Server([&](devstack::RealityServerOptions& o) {
    o.shortIds.clear();
    o.realSitePort = untrusted.port();
  });
  asio::io_context io;
  auto conn = RunCo(io, dial(server->port(), world().Config()));
  ASSERT_FALSE(conn.Ok());
  // This is the chain check's own text, not "processed invalid connection": without a genuine
  // certificate the peer is not taken for the real site.
  EXPECT_NE(conn.error().String().find("unable to get local issuer certificate"), std::string::npos)
      << conn.error().String();
  // Gives a spider half a second to appear, since the empty request list would prove nothing right
  // after the dial.
  io.restart();
  io.run_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(untrusted.requests().empty());
  std::filesystem::remove_all(other);
}

TEST(RealityClient, ConfigurationFailuresGiveTheirTexts) {
  auto server = world().Server();
  struct Case {
    const char* name;
    std::function<void(config::RealityConfig&)> tweak;
    std::string text;
  };
  // Each case spoils one field of a working configuration. A public key has 32 bytes, so 31 is as
  // unusable as none.
  const Case cases[] = {
      {"unknown fingerprint", [](config::RealityConfig& c) { c.Fingerprint = "netscape_4"; },
       "REALITY: failed to get fingerprint"},
      {"short public key", [](config::RealityConfig& c) { c.PublicKey.resize(31); }, "REALITY: publicKey == nil"},
      {"no public key", [](config::RealityConfig& c) { c.PublicKey.clear(); }, "REALITY: publicKey == nil"},
      {"fingerprint without a TLS 1.3 share", [](config::RealityConfig& c) { c.Fingerprint = "hellochrome_58"; },
       "Current fingerprint Chrome58 does not support TLS 1.3, REALITY handshake cannot establish."},
  };
  {
    std::lock_guard lock(world().mu);
    world().hellos.clear();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = world().Config();
    c.tweak(cfg);
    asio::io_context io;
    auto conn = RunCo(io, dial(server->port(), cfg));
    ASSERT_FALSE(conn.Ok());
    EXPECT_EQ(conn.error().String(), c.text);
  }
  // A hello would be recorded by the server a moment after the dial, so the list is given time to
  // fill before it is expected to be empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(world().mu);
  EXPECT_TRUE(world().hellos.empty()) << "nothing is sent before the configuration is known good";
}

TEST(RealityClient, ShowPrintsDiagnosticsWithoutTheShortIdOrKeys) {
  auto server = world().Server();
  auto cfg = world().Config();
  cfg.Show = true;
  // This id is not on the server's list, and its bytes are distinctive enough to search for in the
  // output.
  cfg.ShortId = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  ::testing::internal::CaptureStdout();
  asio::io_context io;
  auto conn = RunCo(io, dial(server->port(), cfg));  // refused (unknown short id): the spider prints too
  std::thread t([&io] {
    io.restart();
    io.run_for(std::chrono::seconds(2));
  });
  // The spider prints as well, so the captured output is complete only after the context has
  // stopped running.
  t.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("REALITY localAddr: 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("uConn.Verified: false"), std::string::npos) << out;
  EXPECT_NE(out.find("is using ML-DSA-65 for cert's extra verification: false"), std::string::npos) << out;
  EXPECT_NE(out.find("len(paths): "), std::string::npos) << out;
  // The first four bytes of the id in the forms a print could take: decimal (fe dc ba 98 is 254
  // 220 186 152), lower-case hex and upper-case hex.
  for (const char* secret : {"254 220 186 152", "fedcba98", "FEDCBA98"}) EXPECT_EQ(out.find(secret), std::string::npos);
  EXPECT_EQ(out.find(crypto::HexEncode(world().key.publicKey)), std::string::npos);
}

TEST(RealityClient, MlDsa65ExtensionIsCheckedWhenConfigured) {
  // A leaf like a tunnel server's: Ed25519 key, HMAC in the signature field, and the ML-DSA-65
  // signature of HMAC(key, public key ‖ ClientHello ‖ ServerHello) as its first extension.
  auto mldsa = crypto::MlDsa65GenerateKey();
  auto other = crypto::MlDsa65GenerateKey();
  // No handshake takes place in this test, so any fixed key will do as long as build and the check
  // share it.
  Key32 authKey;
  authKey.fill(7);
  // Minimal handshake messages: a type byte, a three-byte length and the body, here two bytes for
  // the ClientHello and one for the ServerHello.
  const tls::Bytes ch{1, 0, 0, 2, 3, 4}, sh{2, 0, 0, 1, 9};
  auto build = [&](bool withExtension) {
    auto key = crypto::PrivateKey::GenerateEd25519();
    auto pub = *key.Public().RawEd25519();
    crypto::HmacCtx mac(crypto::HashAlg::kSha512, authKey);
    mac.Update(pub);
    // Current() gives the HMAC so far and leaves it open. The signature field thus covers the
    // public key alone, and the later value covers both hellos as well.
    auto sigField = mac.Current();
    mac.Update(ch);
    mac.Update(sh);
    auto mldsaSig = *crypto::MlDsa65Sign(mldsa.secretKey, mac.Current());
    X509* x = X509_new();
    // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key.Get());
    if (withExtension) {
      ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(v, mldsaSig.data(), static_cast<int>(mldsaSig.size()));
      ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
      X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, v);
      // The certificate takes its own copy and -1 appends it, so the extension, its identifier and
      // its value are all freed here.
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
      ASN1_OBJECT_free(oid);
      ASN1_OCTET_STRING_free(v);
    }
    // Ed25519 takes no separate digest, hence the null. The signature is a placeholder of the
    // right length, overwritten below.
    X509_sign(x, key.Get(), nullptr);
    // The first call just measures. The second one writes and moves the pointer it is given, so it
    // gets p and der keeps its start.
    int len = i2d_X509(x, nullptr);
    tls::Bytes der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
    // The signature is the last field of the encoding. An HMAC-SHA-512 and an Ed25519 signature
    // both have 64 bytes, so swapping them leaves all the DER lengths right.
    std::copy(sigField.begin(), sigField.end(), der.end() - 64);
    auto parsed = tls::CertificateChain::Parse({der});
    return std::move(*parsed);
  };
  // Holds the world's site certificate and not the leaf built above, so a leaf without the proof
  // has nothing to chain to.
  auto trustStore = tls::TrustStore::FromPem(world().siteCert.certPem);
  const tls::TrustStore& trust = *trustStore;
  const std::string name = kName;
  struct Case {
    const char* name;
    bool extension;
    // An empty key means the ML-DSA check is not configured, and the HMAC alone decides.
    const tls::Bytes* verifyKey;
    bool verified;
  };
  const tls::Bytes none;
  const Case cases[] = {
      {"HMAC only, no ML-DSA configured", false, &none, true},
      {"ML-DSA signature under the configured key", true, &mldsa.publicKey, true},
      {"ML-DSA configured, other key", true, &other.publicKey, false},
      {"ML-DSA configured, no extension", false, &mldsa.publicKey, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::RealityConfig cfg;
    cfg.Mldsa65Verify = *c.verifyKey;
    auto chain = build(c.extension);
    bool verified = false;
    PeerCheck check{cfg, name, authKey, trust, "127.0.0.1:1"};
    // The check reports twice: verified says whether the REALITY proof held, the returned status
    // whether the handshake may go on.
    auto st = VerifyPeerCertificate(check, tls::PeerCertificateInfo{chain, ch, sh, tls::group::kX25519}, verified);
    EXPECT_EQ(verified, c.verified);
    EXPECT_EQ(static_cast<bool>(st), c.verified);  // unverified: the self-signed leaf fails the chain check
  }
}

TEST(RealityClient, TunnelServerWithMlDsa65PassesTheExtraCheck) {
  // A key pair follows from its seed, so the server can be given the seed and the client the
  // public key computed from it.
  std::vector<std::uint8_t> seed(32, 0x5a);
  auto server = world().Server([&](devstack::RealityServerOptions& o) { o.mldsa65Seed = seed; });
  auto cfg = world().Config();
  cfg.Mldsa65Verify = crypto::MlDsa65KeyFromSeed(seed)->publicKey;
  asio::io_context io;
  auto conn = RunCo(io, dial(server->port(), cfg));
  ASSERT_TRUE(conn.Ok()) << conn.error().String();
  EXPECT_TRUE(dynamic_cast<UConn*>(conn.conn.get())->Verified());
  EXPECT_EQ(RunCo(io, echo(*conn, "pq")), "pq");
  (*conn)->Close();

  // Another key: the proof does not hold, and the self-made certificate fails ordinary verification.
  cfg.Mldsa65Verify = crypto::MlDsa65KeyFromSeed(std::vector<std::uint8_t>(32, 1))->publicKey;
  auto refused = RunCo(io, dial(server->port(), cfg));
  ASSERT_FALSE(refused.Ok());
  // With the proof gone, ordinary verification decides, and its error begins with this text.
  EXPECT_EQ(refused.error().String().rfind("certificate verify failed", 0), 0u) << refused.error().String();
}

TEST(RealitySpider, HrefsBecomePathsOnlyWhenTheyAreThisSitesPaths) {
  // Learnt paths are kept per name for the whole process; a name of its own keeps this set apart
  // from the other tests.
  const std::string name = "paths.orvane.test";
  const std::string body =
      R"(<a href="/one">1</a><a href="https://paths.orvane.test/two">2</a><a href="/style.css">css</a>)"
      R"(<a href="http://elsewhere/three">3</a><a href='/single'>s</a><a href="hxyz">h</a><a href="#top">t</a>)";
  // The result is the size of the set: /one, /two from the absolute link to this site, and the
  // start path. The stylesheet, the foreign host, the single-quoted link, the word without a slash
  // and the fragment add nothing.
  EXPECT_EQ(SpiderLearn(name, "/start", "https://paths.orvane.test", body), 3u);
  auto paths = SpiderPaths(name);
  EXPECT_EQ(paths, (std::vector<std::string>{"/one", "/start", "/two"}));
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "<a href=\"/p" + std::to_string(i) + "\">";
  // A page cannot grow the set without limit: 1000 links are offered and it stops at 256.
  EXPECT_EQ(SpiderLearn(name, "/start", "https://paths.orvane.test", many), 256u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(SpiderPick(name, "/start")[0], '/');
}

TEST(RealitySpider, RandomRangesNeverDrawTheUpperBound) {
  EXPECT_EQ(RandomBetween(5, 5), 5);
  std::set<std::int64_t> seen;
  // Swapped bounds are put in order, so this draws from 3 up to but not including 7. With 200
  // draws from four values, missing one of them by chance is practically impossible.
  for (int i = 0; i < 200; ++i) seen.insert(RandomBetween(7, 3));
  EXPECT_EQ(seen, (std::set<std::int64_t>{3, 4, 5, 6}));
}

TEST(RealitySpider, ChromeScheduleAndBrandList) {
  // One second before the switch the version is still 143; at the switch itself it is 144.
  EXPECT_EQ(ChromeMajorVersion(1768262399), 143);
  EXPECT_EQ(ChromeMajorVersion(1768262400), 144);
  EXPECT_EQ(ChromeMajorVersion(1768262400 + 24 * 86400), 144);
  EXPECT_EQ(ChromeMajorVersion(1768262400 + 46 * 86400), 145);
  int prev = 144;
  // Steps of 5 days are much shorter than the time between two versions, so the number may stay or
  // rise by one but must not skip or fall.
  for (std::int64_t d = 0; d < 3 * 365; d += 5) {
    int v = ChromeMajorVersion(1768262400 + d * 86400);
    EXPECT_TRUE(v == prev || v == prev + 1) << d;
    prev = v;
  }
  // A version lasts between 25 and 45 days. Over 1095 days that makes at least 24 new ones (168)
  // and at most 43, with one more allowed for rounding (188).
  EXPECT_GE(prev, 144 + 3 * 365 / 45);
  EXPECT_LE(prev, 144 + 3 * 365 / 25 + 1);
  // The order of the three brands changes with the major version, and so do the spelling and
  // number of the made-up one; three versions with different orders are pinned.
  EXPECT_EQ(ChromeBrandList(144), R"("Not(A:Brand";v="8", "Chromium";v="144", "Google Chrome";v="144")");
  EXPECT_EQ(ChromeBrandList(145), R"("Not:A-Brand";v="99", "Google Chrome";v="145", "Chromium";v="145")");
  EXPECT_EQ(ChromeBrandList(149), R"("Google Chrome";v="149", "Chromium";v="149", "Not)A;Brand";v="24")");
  // The user agent comes first in the list, and just the major version in it varies.
  EXPECT_EQ(NavigationHeaders(150)[0].second,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/150.0.0.0 "
            "Safari/537.36");
}

TEST(RealityRegistry, TheTransportFindsTheClientUnderReality) {
  // Called here so that the lookup does not depend on another test having registered the client
  // before.
  RegisterClient();
  RegisterClient();  // idempotent
  EXPECT_TRUE(static_cast<bool>(FindSecurityClient("reality")));
}

}  // namespace
}  // namespace tessik::internet::reality
