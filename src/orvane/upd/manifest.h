// The update manifest: its address, one GET of it, the signed envelope and the checks of its
// contents, the version compare, and the updater's error codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {
class HttpClient;
}

namespace orvane::upd {

// The updater's error values, in the order errCode looks for them.
enum class ErrKind { kSignature, kManifest, kHash, kSize, kURL, kNetwork, kOther };

struct UpdError {
  ErrKind kind = ErrKind::kOther;  // the sentinel the error is or wraps; kOther: none of them
  std::string message;             // for the log, e.g. "network: http 404"
};

// "bad_signature", "bad_manifest", "bad_hash", "bad_size", "bad_url", "network", else "failed".
std::string errCode(const std::optional<UpdError>& error);

inline constexpr int64_t kMaxPackageSize = 209715200;
inline constexpr size_t kMaxManifestBytes = 65536;
inline constexpr char kAppId[] = "ru.orvane";

struct Entry {
  std::string Version;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string Notes;
  int64_t Code = 0;
};

struct Manifest {
  std::string App;
  int64_t Issued = 0;
  std::optional<Entry> Windows;
  std::optional<Entry> Android;
};

// The service's download base: its origin followed by "/download/".
std::string downloadBase();
// The manifest's address: the download base followed by "update.json".
std::string manifestUrl();

struct FetchResult {
  std::string body;  // at most kMaxManifestBytes; a longer manifest is cut
  std::optional<UpdError> error;
};

// One GET of address + "?t=<unix seconds>" with Cache-Control: no-cache through `client`,
// ending after `limit`. No response or a status other than 200: kNetwork.
FetchResult Fetch(std::chrono::milliseconds limit, const HttpClient& client, const std::string& address);

struct VerifyResult {
  Manifest manifest;
  std::optional<UpdError> error;
};

// The envelope {"payload": text, "sig": base64 DER ECDSA} checked against a P-256 public key
// (PEM SubjectPublicKeyInfo), then the manifest's app id and every entry against `base`.
VerifyResult Verify(std::string_view raw, std::string_view publicKeyPem, const std::string& base);
// The checks after the signature: the payload as a manifest, its app id and each entry.
VerifyResult checkManifest(std::string_view payload, const std::string& base);

// "2" to "4" dot-separated non-negative decimal numbers, white space around trimmed; else none.
std::optional<std::vector<int64_t>> parse(std::string_view version);
// Whether a is newer than b (missing positions count as 0); false when either does not parse.
bool Newer(std::string_view a, std::string_view b);

}  // namespace orvane::upd
