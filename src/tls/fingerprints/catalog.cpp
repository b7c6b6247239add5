// The fingerprint catalog. For now a single Chrome-like hello stands behind every name; the real
// per-browser tables replace it.
#include <array>

#include "tls/fingerprints/fingerprint.h"

namespace orvane::tls {
namespace {

const std::vector<Fingerprint>& catalog() {
  static const std::vector<Fingerprint> table = {
      {"chrome", "Chrome", "auto", 0},
      {"firefox", "Firefox", "auto", 0},
  };
  return table;
}

}  // namespace

const Fingerprint* LookupFingerprint(std::string_view name) {
  if (name.empty()) name = "chrome";
  for (const auto& fp : catalog())
    if (fp.name == name) return &fp;
  return nullptr;
}

Result<FingerprintHello> BuildFingerprintHello(const Fingerprint&, std::string_view serverName) {
  PlainHelloOptions o;
  o.serverName = std::string(serverName);
  o.alpn = {"h2", "http/1.1"};
  o.groups = {group::kX25519MlKem768, group::kX25519, group::kSecp256r1, group::kSecp384r1};
  o.keyShareGroups = {group::kX25519MlKem768, group::kX25519};
  auto hello = BuildPlainClientHello(o);
  if (!hello) return hello.error();
  FingerprintHello out{std::move(*hello), nullptr, {}};
  return out;
}

}  // namespace orvane::tls
