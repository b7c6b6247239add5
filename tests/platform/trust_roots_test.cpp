// The system trust store: the CA bundle file first, else every PEM file in the certificate folder;
// both places can be moved with SSL_CERT_FILE / SSL_CERT_DIR, which these tests use.
#include "platform/trust_roots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

std::string pki(const std::string& name) { return std::string(ORVANE_SOURCE_DIR) + "/tests/tls/data/pki/" + name; }

fs::path tempDir() {
  fs::path d = fs::path(::testing::TempDir()) / ("roots-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(TrustRootsTest, BundleFileGivesEachCertificateInDer) {
  ::setenv("SSL_CERT_FILE", pki("leaf_ec_chain.pem").c_str(), 1);  // leaf + intermediate
  auto roots = platform::systemRootCertificates();
  ASSERT_EQ(roots.size(), 2u);
  for (const auto& der : roots) {
    ASSERT_GT(der.size(), 100u);
    EXPECT_EQ(der[0], 0x30);  // a DER SEQUENCE
  }
}

TEST(TrustRootsTest, WithoutABundleTheFolderIsReadAndJunkSkipped) {
  fs::path dir = tempDir();
  fs::copy_file(pki("ca.pem"), dir / "ca.pem");
  fs::copy_file(pki("rogue_ca.pem"), dir / "rogue.crt");
  std::ofstream(dir / "notes.txt") << "not a certificate\n";
  fs::create_directories(dir / "sub");
  ::setenv("SSL_CERT_FILE", (dir / "missing.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  EXPECT_EQ(platform::systemRootCertificates().size(), 2u);

  ::setenv("SSL_CERT_DIR", (dir / "sub").c_str(), 1);
  EXPECT_TRUE(platform::systemRootCertificates().empty());
  fs::remove_all(dir);
}

TEST(TrustRootsTest, TheMachineHasRoots) {
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  if (!fs::exists("/etc/ssl/certs")) GTEST_SKIP() << "no system certificate folder";
  EXPECT_FALSE(platform::systemRootCertificates().empty());
}

}  // namespace
