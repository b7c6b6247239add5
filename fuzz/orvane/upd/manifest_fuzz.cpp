// Fuzzes the update manifest: any bytes as an envelope (never accepted: the fuzzer holds no
// signing key), the same bytes as a manifest payload, and as a version text. An accepted
// manifest must satisfy every check it passed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/encoding.h"
#include "crypto/keys.h"
#include "orvane/upd/manifest.h"

namespace {

const std::string kBase = "https://api.orvane.test/download/";

const std::string& keyPem() {
  static const std::string pem = [] {
    auto der = orvane::crypto::PrivateKey::GenerateEcP256().Public().ToDer();
    return "-----BEGIN PUBLIC KEY-----\n" + orvane::crypto::Base64Encode(der) + "\n-----END PUBLIC KEY-----\n";
  }();
  return pem;
}

void checkEntry(const orvane::upd::Entry& e) {
  if (e.URL.size() <= kBase.size() || e.URL.compare(0, kBase.size(), kBase) != 0) std::abort();
  if (e.URL.find("..", kBase.size()) != std::string::npos) std::abort();
  if (e.SHA256.size() != 64 || e.Size < 1 || e.Size > orvane::upd::kMaxPackageSize) std::abort();
  if (!orvane::upd::parse(e.Version)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!orvane::upd::Verify(text, keyPem(), kBase).error) std::abort();
  auto m = orvane::upd::checkManifest(text, kBase);
  if (!m.error) {
    if (m.manifest.App != orvane::upd::kAppId) std::abort();
    if (m.manifest.Windows) checkEntry(*m.manifest.Windows);
    if (m.manifest.Android) checkEntry(*m.manifest.Android);
  } else if (orvane::upd::errCode(m.error) == "failed") {
    std::abort();
  }
  auto v = orvane::upd::parse(text);
  if (v && (v->size() < 2 || v->size() > 4)) std::abort();
  if (orvane::upd::Newer(text, text)) std::abort();
  return 0;
}
