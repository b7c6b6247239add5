// Every fingerprint that offers a TLS 1.3 key share completes a handshake with `openssl s_server`,
// also when the server asks for another group.
#include <gtest/gtest.h>

#include "../loopback.h"
#include "../pki.h"
#include "catalog.h"

namespace orvane::tls {
namespace {

using namespace testing;

std::string handshakeWithOpenSsl(FingerprintHello built, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"openssl", "s_server", "-tls1_3", "-accept", "127.0.0.1:0", "-naccept", "1",
                                "-cert", PkiPath("leaf_ec.pem"), "-key", PkiPath("leaf_ec.key"), "-cert_chain",
                                PkiPath("int.pem"), "-rev", "-ign_eof"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Child server(argv);
  if (!server.WaitFor("ACCEPT 127.0.0.1:") || !server.WaitFor("\n")) return "no s_server: " + server.output();
  auto port = static_cast<std::uint16_t>(std::stoi(server.output().substr(server.output().find("ACCEPT 127.0.0.1:") + 17)));
  auto client = Connection::Client(clientConfigFor(built), std::move(built.hello));
  if (!client) return client.error().message;
  Driver d(ConnectLoopback(port), **client);
  if (!d.Handshake()) return ((*client)->error() ? (*client)->error()->message : "") + " | " + server.output();
  std::string got;
  if (!d.Write("abcdef\n") || !d.ReadUntil("fedcba", got)) return "no echo: " + got + " | " + server.output();
  return "";
}

class EveryFingerprintWithOpenSsl : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryFingerprintWithOpenSsl, ShakesHandsOrOffersNoTls13KeyShare) {
  auto built = buildFor(GetParam());
  ASSERT_TRUE(built) << built.error().message;
  if (!offersTls13Share(built->hello)) return;  // catalog_test.cpp checks what such a hello offers
  EXPECT_EQ(handshakeWithOpenSsl(std::move(*built)), "");
}

INSTANTIATE_TEST_SUITE_P(Names, EveryFingerprintWithOpenSsl, ::testing::ValuesIn(allNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(FingerprintHello, RetriesIntoTheServersGroupWithOpenSsl) {
  EXPECT_EQ(handshakeWithOpenSsl(fresh("chrome"), {"-groups", "P-256"}), "");
  EXPECT_EQ(handshakeWithOpenSsl(fresh("firefox"), {"-groups", "P-384"}), "");
  // And the hybrid share's X25519 half is the one a REALITY client reads.
  auto built = buildFor("chrome");
  ASSERT_TRUE(built);
  const KeySharePrivate* hybrid = built->hello.FindKeyShare(group::kX25519MlKem768);
  ASSERT_NE(hybrid, nullptr);
  EXPECT_EQ(hybrid->x25519Private().size(), 32u);
}

}  // namespace
}  // namespace orvane::tls
