// Our engine against other TLS 1.3 implementations on loopback: `openssl s_server` (every suite,
// HelloRetryRequest, ECDSA and RSA certificates, KeyUpdate, its key log), `gnutls-serv` with
// compressed certificates, and our server under `openssl s_client`.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "loopback.h"
#include "pki.h"
#include "vectors.h"

namespace orvane::tls {
namespace {

using namespace testing;

std::string hex(ByteSpan b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

struct OpenSslServer {
  std::string keylog;
  std::unique_ptr<Child> child;
  std::uint16_t port = 0;

  OpenSslServer(const std::string& leaf, std::vector<std::string> extra) {
    char tmpl[] = "/tmp/orvane-keylog-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    keylog = tmpl;
    std::vector<std::string> argv{"openssl", "s_server", "-tls1_3", "-accept", "127.0.0.1:0", "-naccept", "1",
                                  "-cert", PkiPath(leaf + ".pem"), "-key", PkiPath(leaf + ".key"), "-cert_chain",
                                  PkiPath("int.pem"), "-keylogfile", keylog, "-ign_eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(argv);
    if (child->WaitFor("ACCEPT 127.0.0.1:") && child->WaitFor("\n")) {
      auto pos = child->output().find("ACCEPT 127.0.0.1:") + 17;
      port = static_cast<std::uint16_t>(std::stoi(child->output().substr(pos)));
    }
  }
  ~OpenSslServer() { unlink(keylog.c_str()); }

  std::map<std::string, std::string> Keylog() {
    std::map<std::string, std::string> out;
    std::istringstream in(ReadFile(keylog));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string label, random, secret;
      fields >> label >> random >> secret;
      out[label] = random + " " + secret;
    }
    return out;
  }
};

std::unique_ptr<Connection> makeClient(std::map<std::string, std::string>* log, PlainHelloOptions ho = {}) {
  ClientConfig cc;
  cc.serverName = "localhost";
  cc.trust = TestRoots();
  if (log)
    cc.testSecretObserver = [log](std::string_view label, ByteSpan random, ByteSpan secret) {
      (*log)[std::string(label)] = hex(random) + " " + hex(secret);
    };
  ho.serverName = "localhost";
  auto hello = BuildPlainClientHello(ho);
  auto c = Connection::Client(std::move(cc), std::move(*hello));
  return c ? std::move(*c) : nullptr;
}

struct SuiteCase {
  const char* name;
  std::uint16_t id;
  const char* leaf;
  bool forceRetry;
};

class OpenSslServerInterop : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(OpenSslServerInterop, HandshakeSecretsAndData) {
  const SuiteCase& k = GetParam();
  std::vector<std::string> extra{"-ciphersuites", k.name, "-rev"};
  if (k.forceRetry) extra.insert(extra.end(), {"-groups", "P-256"});
  OpenSslServer server(k.leaf, extra);
  ASSERT_NE(server.port, 0) << server.child->output();
  std::map<std::string, std::string> ours;
  auto client = makeClient(&ours);
  Driver d(ConnectLoopback(server.port), *client);
  ASSERT_TRUE(d.Handshake()) << (client->error() ? client->error()->message : server.child->output());
  EXPECT_EQ(client->cipherSuite(), k.id);
  EXPECT_EQ(client->helloRetried(), k.forceRetry);
  EXPECT_EQ(client->keyShareGroup(), k.forceRetry ? group::kSecp256r1 : group::kX25519);

  ASSERT_TRUE(d.Write("abcdef\n"));
  std::string got;
  ASSERT_TRUE(d.ReadUntil("fedcba", got)) << got;

  auto theirs = server.Keylog();
  for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                            "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"}) {
    ASSERT_TRUE(theirs.count(label)) << label;
    EXPECT_EQ(ours[label], theirs[label]) << label;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Suites, OpenSslServerInterop,
    ::testing::Values(SuiteCase{"TLS_AES_128_GCM_SHA256", suite::kAes128GcmSha256, "leaf_ec", false},
                      SuiteCase{"TLS_AES_256_GCM_SHA384", suite::kAes256GcmSha384, "leaf_rsa", false},
                      SuiteCase{"TLS_CHACHA20_POLY1305_SHA256", suite::kChaCha20Poly1305Sha256, "leaf_ec", false},
                      SuiteCase{"TLS_AES_256_GCM_SHA384", suite::kAes256GcmSha384, "leaf_rsa", true},
                      SuiteCase{"TLS_AES_128_GCM_SHA256", suite::kAes128GcmSha256, "leaf_ec", true}));

TEST(OpenSslKeyUpdate, BothWays) {
  OpenSslServer server("leaf_ec", {});
  ASSERT_NE(server.port, 0);
  std::map<std::string, std::string> ours;
  auto client = makeClient(&ours);
  Driver d(ConnectLoopback(server.port), *client);
  ASSERT_TRUE(d.Handshake()) << (client->error() ? client->error()->message : "");
  ASSERT_TRUE(d.Write("hello\n"));
  ASSERT_TRUE(server.child->WaitFor("hello")) << server.child->output();

  // The server updates its key and asks us to update ours; its next data comes under the new key.
  // (s_server takes a command only from a read that holds nothing else, hence the pause.)
  server.child->Send("K\n");
  usleep(300000);
  server.child->Send("after-server-update\n");
  std::string got;
  ASSERT_TRUE(d.ReadUntil("after-server-update", got)) << got;
  EXPECT_TRUE(ours.count("SERVER_TRAFFIC_SECRET_N"));
  EXPECT_TRUE(ours.count("CLIENT_TRAFFIC_SECRET_N"));  // our answer to the request
  ASSERT_TRUE(d.Write("after-our-answer\n"));
  ASSERT_TRUE(server.child->WaitFor("after-our-answer")) << server.child->output();

  // Our own update, with a request that the server follows.
  ASSERT_TRUE(client->KeyUpdate(true));
  ASSERT_TRUE(d.Write("after-client-update\n"));
  ASSERT_TRUE(server.child->WaitFor("after-client-update")) << server.child->output();
  server.child->Send("still-readable\n");
  got.clear();
  ASSERT_TRUE(d.ReadUntil("still-readable", got)) << got;
  EXPECT_FALSE(client->error());
}

// gnutls-serv on 127.0.0.1 at a port picked for it (it cannot report one it chose itself).
std::unique_ptr<Child> startGnutls(std::uint16_t port, const std::string& compress) {
  std::vector<std::string> argv{"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile",
                                PkiPath("leaf_rsa_chain.pem"), "--x509keyfile", PkiPath("leaf_rsa.key"),
                                "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3"};
  if (!compress.empty()) argv.push_back("--compress-cert=" + compress);
  return std::make_unique<Child>(argv);
}

TEST(GnutlsServer, HandshakeAndEchoWhileOfferingCompression) {
  std::uint16_t port = FreeLoopbackPort();
  auto server = startGnutls(port, "");
  ASSERT_TRUE(server->WaitFor("listening")) << server->output();
  PlainHelloOptions ho;
  ho.certCompression = {certcomp::kBrotli, certcomp::kZlib, certcomp::kZstd};
  auto client = makeClient(nullptr, ho);
  Driver d(ConnectLoopback(port), *client);
  ASSERT_TRUE(d.Handshake()) << (client->error() ? client->error()->message : server->output());
  ASSERT_TRUE(d.Write("echo me\n"));
  std::string got;
  EXPECT_TRUE(d.ReadUntil("echo me", got)) << got;
}

TEST(GnutlsServer, CompressedCertificates) {
  for (const char* alg : {"brotli", "zlib", "zstd"}) {
    SCOPED_TRACE(alg);
    std::uint16_t port = FreeLoopbackPort();
    auto server = startGnutls(port, alg);
    ASSERT_TRUE(server->WaitFor("listening")) << server->output();
    PlainHelloOptions ho;
    ho.certCompression = {certcomp::kBrotli, certcomp::kZlib, certcomp::kZstd};
    auto client = makeClient(nullptr, ho);
    Driver d(ConnectLoopback(port), *client);
    ASSERT_TRUE(d.Handshake()) << (client->error() ? client->error()->message : server->output());
    std::uint16_t expected = std::string(alg) == "brotli" ? certcomp::kBrotli
                             : std::string(alg) == "zlib" ? certcomp::kZlib
                                                          : certcomp::kZstd;
    // Some gnutls builds (Debian 12's among them) carry no compression library; they say so per session.
    if (client->certificateCompression() == 0 && server->WaitFor("Unknown compression method", 1000))
      GTEST_SKIP() << "this gnutls-serv cannot compress certificates";
    EXPECT_EQ(client->certificateCompression(), expected);
  }
}

struct ClientCase {
  const char* suiteName;
  const char* groups;
  const char* leaf;
};

class OpenSslClientInterop : public ::testing::TestWithParam<ClientCase> {};

TEST_P(OpenSslClientInterop, OurServerCompletesHandshakes) {
  const ClientCase& k = GetParam();
  std::uint16_t port = 0;
  int listener = ListenLoopback(port);
  ASSERT_GE(listener, 0);
  Child client({"openssl", "s_client", "-tls1_3", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                PkiPath("ca.pem"), "-verify_return_error", "-verify_hostname", "localhost", "-servername",
                "localhost", "-ciphersuites", k.suiteName, "-groups", k.groups, "-ign_eof"});
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(fd, 0);
  ServerConfig sc;
  sc.credentials = LoadCredentials(k.leaf);
  sc.groups = {group::kX25519, group::kSecp256r1};
  auto server = Connection::Server(std::move(sc));
  Driver d(fd, *server);
  ASSERT_TRUE(d.Handshake()) << (server->error() ? server->error()->message : client.output());
  ASSERT_TRUE(client.WaitFor("Verify return code: 0 (ok)")) << client.output();
  ASSERT_TRUE(d.Write("hello-from-server\n"));
  ASSERT_TRUE(client.WaitFor("hello-from-server")) << client.output();
  client.Send("hello-from-client\n");
  std::string got;
  ASSERT_TRUE(d.ReadUntil("hello-from-client", got)) << got;
}

INSTANTIATE_TEST_SUITE_P(Suites, OpenSslClientInterop,
                         ::testing::Values(ClientCase{"TLS_AES_128_GCM_SHA256", "X25519", "leaf_ec"},
                                           ClientCase{"TLS_AES_256_GCM_SHA384", "P-256", "leaf_rsa"},
                                           ClientCase{"TLS_CHACHA20_POLY1305_SHA256", "X25519", "leaf_ed25519"}));

}  // namespace
}  // namespace orvane::tls
