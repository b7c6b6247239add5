// The ClientHello object and the engine's own plain hello.
#include "tls/client_hello.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>

#include "crypto/random.h"

namespace orvane::tls {
namespace {

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

bool ClientHelloState::SetSessionId(ByteSpan id) {
  if (id.size() != hello.sessionId.size() || raw.size() < SessionIdOffset() + id.size()) return false;
  hello.sessionId.assign(id.begin(), id.end());
  std::copy(id.begin(), id.end(), raw.begin() + SessionIdOffset());
  return true;
}

const KeySharePrivate* ClientHelloState::FindKeyShare(std::uint16_t group) const {
  for (const auto& k : keyShares)
    if (k.group() == group) return &k;
  return nullptr;
}

Result<ClientHelloState> BuildPlainClientHello(const PlainHelloOptions& o) {
  ClientHelloState st;
  ClientHello& ch = st.hello;
  if (!crypto::RandomBytes(ch.random)) return MakeError(AlertDescription::kInternalError, "no randomness");
  if (o.compatibilitySessionId) ch.sessionId = crypto::RandomBytes(32);
  ch.cipherSuites = o.cipherSuites;
  auto add = [&ch](std::uint16_t type, Bytes data) { ch.extensions.push_back(Extension{type, std::move(data)}); };
  if (!o.serverName.empty() && !isIpLiteral(o.serverName)) add(ext::kServerName, SerializeServerName(o.serverName));
  add(ext::kSupportedGroups, SerializeU16List16(o.groups));
  add(ext::kSignatureAlgorithms, SerializeU16List16(o.signatureAlgorithms));
  if (!o.alpn.empty()) add(ext::kAlpn, SerializeProtocolList(o.alpn));
  if (!o.alps.empty()) add(ext::kApplicationSettings, SerializeProtocolList(o.alps));
  if (!o.certCompression.empty()) {
    WireWriter w;
    auto m = w.Open(1);
    for (auto a : o.certCompression) w.U16(a);
    w.Close(m);
    add(ext::kCompressCertificate, w.Take());
  }
  if (o.recordSizeLimit) {
    WireWriter w;
    w.U16(o.recordSizeLimit);
    add(ext::kRecordSizeLimit, w.Take());
  }
  add(ext::kSupportedVersions, SerializeU16List8({kTls13}));
  add(ext::kPskKeyExchangeModes, Bytes{1, 1});  // psk_dhe_ke; some servers insist on seeing it
  std::vector<KeyShareEntry> shares;
  for (auto g : o.keyShareGroups) {
    auto k = KeySharePrivate::Generate(g);
    if (!k) return k.error();
    shares.push_back(KeyShareEntry{g, k->publicShare()});
    st.keyShares.push_back(std::move(*k));
  }
  add(ext::kKeyShare, SerializeClientKeyShares(shares));
  st.Serialize();
  return st;
}

}  // namespace orvane::tls
