// The peer-certificate check of the REALITY handshake.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "crypto/hmac.h"
#include "crypto/mldsa65.h"
#include "tessik/transport/internet/reality/reality.h"

namespace tessik::internet::reality {

namespace tls = orvane::tls;
namespace crypto = orvane::crypto;

namespace {

tls::ByteSpan signatureField(X509* leaf) {
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, leaf);
  if (!sig) return {};
  return {ASN1_STRING_get0_data(sig), static_cast<std::size_t>(ASN1_STRING_length(sig))};
}

tls::ByteSpan firstExtensionValue(X509* leaf) {
  if (X509_get_ext_count(leaf) < 1) return {};
  X509_EXTENSION* e = X509_get_ext(leaf, 0);
  const ASN1_OCTET_STRING* v = e ? X509_EXTENSION_get_data(e) : nullptr;
  if (!v) return {};
  return {ASN1_STRING_get0_data(v), static_cast<std::size_t>(ASN1_STRING_length(v))};
}

}  // namespace

tls::Status VerifyPeerCertificate(const PeerCheck& check, const tls::PeerCertificateInfo& info, bool& verified) {
  const auto& cfg = check.config;
  if (cfg.Show) {
    std::printf("REALITY localAddr: %s\tis using X25519MLKEM768 for TLS' communication: %s\n", check.localAddr.c_str(),
                info.serverGroup == tls::group::kX25519MlKem768 ? "true" : "false");
    std::printf("REALITY localAddr: %s\tis using ML-DSA-65 for cert's extra verification: %s\n",
                check.localAddr.c_str(), cfg.Mldsa65Verify.empty() ? "false" : "true");
  }
  if (info.chain.empty()) return tls::MakeError(tls::AlertDescription::kBadCertificate, "no peer certificate");
  X509* leaf = info.chain.x509(0);
  if (auto pub = info.chain.leafKey().RawEd25519()) {
    crypto::HmacCtx mac(crypto::HashAlg::kSha512, check.authKey);
    mac.Update(*pub);
    if (crypto::ConstantTimeEqual(mac.Current(), signatureField(leaf))) {
      if (cfg.Mldsa65Verify.empty()) {
        verified = true;
        return tls::Ok{};
      }
      if (X509_get_ext_count(leaf) >= 1) {
        mac.Update(info.clientHello);
        mac.Update(info.serverHello);
        if (crypto::MlDsa65Verify(cfg.Mldsa65Verify, mac.Current(), firstExtensionValue(leaf))) {
          verified = true;
          return tls::Ok{};
        }
      }
    }
  }
  return tls::VerifyChain(info.chain, check.trust, tls::VerifyOptions{check.serverName, std::nullopt});
}

}  // namespace tessik::internet::reality
