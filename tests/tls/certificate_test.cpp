// The certificate outline (what a REALITY client reads without libcrypto's full parse) against
// libcrypto's own reading, and an Ed25519 leaf whose full parse waits for the chain check.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "pki.h"
#include "tls/certificate.h"

namespace orvane::tls {
namespace {

using testing::LoadChainDer;
using testing::PkiPath;

ByteSpan bytesOf(const ASN1_STRING* s) {
  return {ASN1_STRING_get0_data(s), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

TEST(CertificateOutline, ReadsTheSignatureAndFirstExtensionAsLibcryptoDoes) {
  for (const char* name : {"leaf_ed25519_chain.pem", "leaf_ec_chain.pem", "leaf_rsa_chain.pem", "ca.pem"}) {
    SCOPED_TRACE(name);
    for (const Bytes& der : LoadChainDer(PkiPath(name))) {
      const unsigned char* p = der.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      ASSERT_NE(x, nullptr);
      const ASN1_BIT_STRING* sig = nullptr;
      X509_get0_signature(&sig, nullptr, x);
      auto bits = CertificateSignatureBits(der);
      ASSERT_TRUE(bits);
      EXPECT_TRUE(std::ranges::equal(*bits, bytesOf(sig)));
      auto ext = CertificateFirstExtensionValue(der);
      ASSERT_GE(X509_get_ext_count(x), 1);
      ASSERT_TRUE(ext);
      EXPECT_TRUE(std::ranges::equal(*ext, bytesOf(X509_EXTENSION_get_data(X509_get_ext(x, 0)))));
      X509_free(x);
    }
  }
}

TEST(CertificateChainTest, AnEd25519LeafIsParsedInFullOnlyWhenTheChainIsChecked) {
  const auto chainDer = LoadChainDer(PkiPath("leaf_ed25519_chain.pem"));
  VerifyOptions o;
  o.host = "localhost";
  {
    auto chain = CertificateChain::Parse(chainDer);
    ASSERT_TRUE(chain);
    ASSERT_TRUE(chain->leafKey().RawEd25519());
    ASSERT_NE(chain->x509(0), nullptr);
    auto* pub = X509_get0_pubkey(chain->x509(0));
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pub, raw, &len), 1);
    EXPECT_TRUE(std::ranges::equal(*chain->leafKey().RawEd25519(), ByteSpan(raw, len)));
    EXPECT_TRUE(VerifyChain(*chain, *testing::TestRoots(), o));
  }

  // A broken outline fails at once; a leaf whose outline holds but whose issuer name is no name
  // (its SET OF made a SEQUENCE) gets through Parse and fails the chain check as a certificate
  // that does not parse.
  Bytes garbledName = chainDer[0];
  {
    const unsigned char* p = garbledName.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(garbledName.size()));
    ASSERT_NE(x, nullptr);
    unsigned char* name = nullptr;
    int n = i2d_X509_NAME(X509_get_issuer_name(x), &name);
    ASSERT_GT(n, 2);
    auto at = std::search(garbledName.begin(), garbledName.end(), name, name + n);
    OPENSSL_free(name);
    X509_free(x);
    ASSERT_NE(at, garbledName.end());
    ASSERT_EQ(at[2], 0x31);
    at[2] = 0x30;
  }
  struct Case {
    const char* name;
    Bytes leaf;
    bool parses;
  };
  const Case cases[] = {
      {"truncated", Bytes(chainDer[0].begin(), chainDer[0].end() - 1), false},
      {"trailing byte", [&] { Bytes b = chainDer[0]; b.push_back(0); return b; }(), false},
      {"not a sequence", [&] { Bytes b = chainDer[0]; b[0] = 0x31; return b; }(), false},
      {"issuer is no name", garbledName, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> der = chainDer;
    der[0] = c.leaf;
    auto chain = CertificateChain::Parse(der);
    if (!c.parses) {
      ASSERT_FALSE(chain);
      EXPECT_EQ(chain.error().alert, AlertDescription::kBadCertificate);
      continue;
    }
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->x509(0), nullptr);
    auto v = VerifyChain(*chain, *testing::TestRoots(), o);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().alert, AlertDescription::kBadCertificate);
  }
}

}  // namespace
}  // namespace orvane::tls
