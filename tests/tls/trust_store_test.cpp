// The trust seam: the default store holds the operating system's roots; a CA injected by the
// caller is the only thing that makes the test PKI's chains verify.
#include <gtest/gtest.h>

#include "pki.h"
#include "tls/certificate.h"

namespace orvane::tls {
namespace {

using testing::LoadChainDer;
using testing::PkiPath;

TEST(TrustStoreTest, InjectedCaIsTrustedAndTheSystemRootsAreNot) {
  auto chain = CertificateChain::Parse(LoadChainDer(PkiPath("leaf_ec_chain.pem")));
  ASSERT_TRUE(chain);
  VerifyOptions o;
  o.host = "localhost";

  EXPECT_TRUE(VerifyChain(*chain, *testing::TestRoots(), o)) << "injected as PEM";
  auto fromDer = TrustStore::FromDer(LoadChainDer(PkiPath("ca.pem")));
  ASSERT_TRUE(fromDer);
  EXPECT_TRUE(VerifyChain(*chain, *fromDer, o)) << "injected as DER";

  auto system = VerifyChain(*chain, TrustStore::System(), o);
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().alert, AlertDescription::kUnknownCa) << system.error().message;

  // The root alone is not enough without the intermediate, whichever store is used.
  auto leafOnly = CertificateChain::Parse({LoadChainDer(PkiPath("leaf_ec_chain.pem"))[0]});
  ASSERT_TRUE(leafOnly);
  EXPECT_EQ(VerifyChain(*leafOnly, *testing::TestRoots(), o).error().alert, AlertDescription::kUnknownCa);
}

TEST(TrustStoreTest, SystemStoreIsSharedAndUsable) {
  TrustStore a = TrustStore::System();
  TrustStore b = TrustStore::System();
  ASSERT_NE(a.get(), nullptr);
  EXPECT_EQ(a.get(), b.get());  // read once per process
  EXPECT_FALSE(TrustStore::FromDer({Bytes{1, 2, 3}}));
}

}  // namespace
}  // namespace orvane::tls
