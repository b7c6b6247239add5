// Randomized hellos: one shape per seed, drawn from what real clients send, so that a process
// looks like one consistent (if unknown) client. The weights never let a draw offer anything but
// TLS 1.3 as its highest version, and never put P-256 first among the key shares.
#include <algorithm>
#include <random>

#include "tls/fingerprints/shape.h"

namespace orvane::tls::fp {
namespace {

template <class T>
void shuffle(std::vector<T>& v, std::mt19937_64& rng) {
  std::shuffle(v.begin(), v.end(), rng);
}

bool coin(std::mt19937_64& rng, double p = 0.5) { return std::bernoulli_distribution(p)(rng); }

}  // namespace

HelloShape RandomizedShape(std::uint64_t seed, bool alpn) {
  std::mt19937_64 rng(seed);
  HelloShape s;
  const bool grease = coin(rng);

  // TLS 1.3 suites first (as every real client orders them), then a subset of the TLS 1.2 ones.
  std::vector<std::uint16_t> tls13 = {0x1301, 0x1302, 0x1303};
  shuffle(tls13, rng);
  std::vector<std::uint16_t> tls12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                      0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  shuffle(tls12, rng);
  tls12.resize(4 + rng() % (tls12.size() - 3));
  if (grease) s.cipherSuites.push_back(kGrease);
  s.cipherSuites.insert(s.cipherSuites.end(), tls13.begin(), tls13.end());
  s.cipherSuites.insert(s.cipherSuites.end(), tls12.begin(), tls12.end());

  // Key shares: X25519 always, the hybrid before it or not at all, P-256 possibly after.
  const bool hybrid = coin(rng);
  const bool p256Share = coin(rng, 0.25);
  if (grease) s.groups.push_back(kGrease), s.keyShares.push_back(kGrease);
  if (hybrid) s.groups.push_back(group::kX25519MlKem768), s.keyShares.push_back(group::kX25519MlKem768);
  s.groups.push_back(group::kX25519);
  s.keyShares.push_back(group::kX25519);
  s.groups.push_back(group::kSecp256r1);
  if (p256Share) s.keyShares.push_back(group::kSecp256r1);
  s.groups.push_back(group::kSecp384r1);
  if (coin(rng)) s.groups.push_back(0x0019);

  if (grease) s.versions.push_back(kGrease);
  s.versions.push_back(kTls13);
  s.versions.push_back(kTls12);
  if (coin(rng, 0.25)) s.versions.insert(s.versions.end(), {0x0302, 0x0301});

  // The signatures every server certificate needs stay; the rest come and go.
  s.sigAlgs = {0x0403, 0x0804, 0x0401};
  for (std::uint16_t extra : {0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0807, 0x0603, 0x0201})
    if (coin(rng, 0.7)) s.sigAlgs.push_back(extra);

  if (alpn) s.alpn = {"h2", "http/1.1"};

  std::vector<ExtensionShape> middle = {
      {ext::kServerName, Body::kServerName},
      {ext::kExtendedMasterSecret, Body::kFixed},
      {ext::kRenegotiationInfo, Body::kFixed, "00"},
      {ext::kSupportedGroups, Body::kGroups},
      {ext::kEcPointFormats, Body::kFixed, "0100"},
      {ext::kSessionTicket, Body::kFixed},
      {ext::kAlpn, Body::kAlpn},
      {ext::kStatusRequest, Body::kFixed, "0100000000"},
      {ext::kSignatureAlgorithms, Body::kSigAlgs},
      {ext::kKeyShare, Body::kKeyShare},
      {ext::kPskKeyExchangeModes, Body::kFixed, "0101"},
      {ext::kSupportedVersions, Body::kVersions},
  };
  if (coin(rng)) middle.push_back({ext::kSct, Body::kFixed});
  if (coin(rng)) {
    s.certCompression = {coin(rng) ? certcomp::kBrotli : certcomp::kZlib};
    middle.push_back({ext::kCompressCertificate, Body::kCertCompression});
  }
  if (coin(rng)) middle.push_back({ext::kRecordSizeLimit, Body::kFixed, "4001"});
  if (coin(rng)) {
    s.ech = {{0x0001}, {144, 176, 208, 240}};
    middle.push_back({0xfe0d, Body::kEchGrease});
  }
  shuffle(middle, rng);
  if (grease) s.extensions.push_back({0, Body::kGreaseFirst});
  s.extensions.insert(s.extensions.end(), middle.begin(), middle.end());
  if (grease) s.extensions.push_back({0, Body::kGreaseLast});
  if (coin(rng)) s.extensions.push_back({ext::kPadding, Body::kPadding});
  return s;
}

}  // namespace orvane::tls::fp
