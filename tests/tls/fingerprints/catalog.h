// The fingerprint catalog's names as three tables, and helpers that build a hello by name and
// the client configuration that trusts the test PKI.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "../pki.h"
#include "tls/fingerprints/fingerprint.h"

namespace orvane::tls {

inline const std::vector<std::string> kPreset = {"chrome", "firefox", "safari", "ios", "android", "edge",
                                                 "360",    "qq",      "random", "randomized", "randomizednoalpn"};
inline const std::vector<std::string> kModern = {
    "hellofirefox_99", "hellofirefox_102",        "hellofirefox_105", "hellofirefox_120", "hellochrome_83",
    "hellochrome_87",  "hellochrome_96",          "hellochrome_100",  "hellochrome_102",  "hellochrome_106_shuffle",
    "hellochrome_120", "hellochrome_131",         "helloios_13",      "helloios_14",      "helloedge_85",
    "helloedge_106",   "hellosafari_16_0",        "hello360_11_0",    "helloqq_11_1"};
inline const std::vector<std::string> kOther = {
    "hellorandomized",     "hellorandomizedalpn",    "hellorandomizednoalpn",  "hellofirefox_auto",
    "hellofirefox_55",     "hellofirefox_56",        "hellofirefox_63",        "hellofirefox_65",
    "hellochrome_auto",    "hellochrome_58",         "hellochrome_62",         "hellochrome_70",
    "hellochrome_72",      "helloios_auto",          "helloios_11_1",          "helloios_12_1",
    "helloandroid_11_okhttp", "helloedge_auto",      "hellosafari_auto",       "hello360_auto",
    "hello360_7_5",        "helloqq_auto",           "hellochrome_100_psk",    "hellochrome_112_psk_shuf",
    "hellochrome_114_padding_psk_shuf", "hellochrome_115_pq", "hellochrome_115_pq_psk", "hellochrome_120_pq"};

inline std::vector<std::string> allNames() {
  std::vector<std::string> all = kPreset;
  all.insert(all.end(), kModern.begin(), kModern.end());
  all.insert(all.end(), kOther.begin(), kOther.end());
  return all;
}

inline Result<FingerprintHello> buildFor(const std::string& name) {
  return BuildFingerprintHello(*LookupFingerprint(name), "localhost");
}

inline FingerprintHello fresh(const std::string& name) {
  auto built = buildFor(name);
  if (!built) throw std::runtime_error(built.error().message);
  return std::move(*built);
}

inline bool offersTls13Share(const ClientHelloState& st) {
  for (const auto& k : st.keyShares)
    if (!k.x25519Private().empty()) return true;
  return false;
}

inline ClientConfig clientConfigFor(const FingerprintHello& built) {
  ClientConfig cc;
  cc.serverName = "localhost";
  cc.trust = testing::TestRoots();
  cc.onHelloRetry = built.onHelloRetry;
  cc.alpsSettings = built.alpsSettings;
  cc.keepHello = true;  // the cases read the hello that went out
  return cc;
}

}  // namespace orvane::tls
