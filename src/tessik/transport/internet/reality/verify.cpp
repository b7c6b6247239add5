// The peer-certificate check of the REALITY handshake.
#include <cstdio>

#include "crypto/hmac.h"
#include "crypto/mldsa65.h"
#include "tessik/transport/internet/reality/reality.h"

namespace tessik::internet::reality {

namespace tls = orvane::tls;
namespace crypto = orvane::crypto;

tls::Status VerifyPeerCertificate(const PeerCheck& check, const tls::PeerCertificateInfo& info, bool& verified) {
  const auto& cfg = check.config;
  if (cfg.Show) {
    std::printf("REALITY localAddr: %s\tis using X25519MLKEM768 for TLS' communication: %s\n", check.localAddr.c_str(),
                info.serverGroup == tls::group::kX25519MlKem768 ? "true" : "false");
    std::printf("REALITY localAddr: %s\tis using ML-DSA-65 for cert's extra verification: %s\n",
                check.localAddr.c_str(), cfg.Mldsa65Verify.empty() ? "false" : "true");
  }
  if (info.chain.empty()) return tls::MakeError(tls::AlertDescription::kBadCertificate, "no peer certificate");
  // Read from the leaf's outline: its full parse is left to the chain check below, which a
  // certificate of ours never reaches.
  const tls::Bytes& leaf = info.chain.der(0);
  auto signature = tls::CertificateSignatureBits(leaf);
  if (auto pub = info.chain.leafKey().RawEd25519(); pub && signature) {
    crypto::HmacCtx mac(crypto::HashAlg::kSha512, check.authKey);
    mac.Update(*pub);
    if (crypto::ConstantTimeEqual(mac.Current(), *signature)) {
      if (cfg.Mldsa65Verify.empty()) {
        verified = true;
        return tls::Ok{};
      }
      if (auto ext = tls::CertificateFirstExtensionValue(leaf)) {
        mac.Update(info.clientHello);
        mac.Update(info.serverHello);
        if (crypto::MlDsa65Verify(cfg.Mldsa65Verify, mac.Current(), *ext)) {
          verified = true;
          return tls::Ok{};
        }
      }
    }
  }
  return tls::VerifyChain(info.chain, check.trust, tls::VerifyOptions{check.serverName, std::nullopt});
}

}  // namespace tessik::internet::reality
