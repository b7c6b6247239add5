// The manifest's envelope, signature and content checks, and the version compare: pure code,
// fuzzed on its own.
#include "orvane/upd/manifest.h"

#include <cctype>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "crypto/encoding.h"
#include "crypto/keys.h"

namespace orvane::upd {
namespace {

using nlohmann::json;

UpdError fail(ErrKind kind, std::string message) { return UpdError{kind, std::move(message)}; }

VerifyResult rejected(ErrKind kind, std::string message) {
  VerifyResult r;
  r.error = fail(kind, std::move(message));
  return r;
}

// A member that must be text when present; null counts as absent.
bool readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A member that must be a whole number within int64 when present.
bool readInt(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return false;
    out = int64_t(u);
    return true;
  }
  return false;
}

bool readEntry(const json& obj, const char* key, std::optional<Entry>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  Entry e;
  if (!readText(*it, "version", e.Version) || !readText(*it, "url", e.URL) || !readText(*it, "sha256", e.SHA256) ||
      !readInt(*it, "size", e.Size) || !readText(*it, "notes", e.Notes) || !readInt(*it, "code", e.Code))
    return false;
  out = std::move(e);
  return true;
}

bool isHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<UpdError> checkEntry(const Entry& e, const std::string& base, const char* which) {
  std::string w = which;
  if (e.URL.size() <= base.size() || e.URL.compare(0, base.size(), base) != 0 ||
      e.URL.find("..", base.size()) != std::string::npos)
    return fail(ErrKind::kURL, "bad url: " + w + " package outside the download base");
  if (!isHex64(e.SHA256)) return fail(ErrKind::kManifest, "bad manifest: " + w + " sha256");
  if (e.Size < 1 || e.Size > kMaxPackageSize) return fail(ErrKind::kManifest, "bad manifest: " + w + " size");
  if (!parse(e.Version)) return fail(ErrKind::kManifest, "bad manifest: " + w + " version");
  return std::nullopt;
}

// The DER bytes of the first PEM block (its type is not looked at); none when there is no
// block or its body is not base64.
std::optional<crypto::Bytes> firstPemBlock(std::string_view pem) {
  size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return std::nullopt;
  size_t headEnd = pem.find("-----", begin + 11);
  if (headEnd == std::string_view::npos) return std::nullopt;
  size_t bodyStart = headEnd + 5;
  size_t end = pem.find("-----END ", bodyStart);
  if (end == std::string_view::npos) return std::nullopt;
  std::string body;
  for (char c : pem.substr(bodyStart, end - bodyStart))
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body += c;
  return crypto::Base64Decode(body);
}

}  // namespace

std::string errCode(const std::optional<UpdError>& error) {
  if (!error) return "failed";
  switch (error->kind) {
    case ErrKind::kSignature: return "bad_signature";
    case ErrKind::kManifest: return "bad_manifest";
    case ErrKind::kHash: return "bad_hash";
    case ErrKind::kSize: return "bad_size";
    case ErrKind::kURL: return "bad_url";
    case ErrKind::kNetwork: return "network";
    case ErrKind::kOther: break;
  }
  return "failed";
}

VerifyResult Verify(std::string_view raw, std::string_view publicKeyPem, const std::string& base) {
  json env = json::parse(raw.begin(), raw.end(), nullptr, false);
  if (env.is_discarded() || !env.is_object()) return rejected(ErrKind::kManifest, "bad manifest: envelope is not a JSON object");
  std::string payload, sig;
  if (!readText(env, "payload", payload) || !readText(env, "sig", sig))
    return rejected(ErrKind::kManifest, "bad manifest: envelope fields are not text");
  if (payload.empty() || sig.empty()) return rejected(ErrKind::kManifest, "bad manifest: empty payload or sig");

  auto der = crypto::Base64Decode(sig);
  if (!der) return rejected(ErrKind::kSignature, "bad signature: sig is not base64");

  auto keyDer = firstPemBlock(publicKeyPem);
  if (!keyDer) return rejected(ErrKind::kManifest, "bad manifest: no PEM block in the update key");
  auto key = crypto::PublicKey::FromDer(*keyDer);
  if (!key) return rejected(ErrKind::kOther, "the update key is not a public key structure");
  if (key->Type() != crypto::KeyType::kEcP256) return rejected(ErrKind::kManifest, "bad manifest: the update key is not an ECDSA P-256 key");

  crypto::ByteSpan message(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  if (!key->VerifyEcdsa(crypto::HashAlg::kSha256, message, *der))
    return rejected(ErrKind::kSignature, "bad signature");

  return checkManifest(payload, base);
}

VerifyResult checkManifest(std::string_view payload, const std::string& base) {
  json m = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (m.is_discarded() || !m.is_object()) return rejected(ErrKind::kManifest, "bad manifest: payload is not a JSON object");
  VerifyResult r;
  Manifest& man = r.manifest;
  if (!readText(m, "app", man.App) || !readInt(m, "issued", man.Issued) || !readEntry(m, "windows", man.Windows) ||
      !readEntry(m, "android", man.Android))
    return rejected(ErrKind::kManifest, "bad manifest: a field has the wrong type");
  if (man.App != kAppId) return rejected(ErrKind::kManifest, "bad manifest: app " + man.App);
  if (man.Windows)
    if (auto e = checkEntry(*man.Windows, base, "windows")) return rejected(e->kind, e->message);
  if (man.Android)
    if (auto e = checkEntry(*man.Android, base, "android")) return rejected(e->kind, e->message);
  return r;
}

std::optional<std::vector<int64_t>> parse(std::string_view v) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  std::vector<int64_t> parts;
  size_t pos = 0;
  while (true) {
    size_t dot = v.find('.', pos);
    std::string_view p = v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // A sign is accepted as a number parser would, but the value must not be negative.
    bool negative = false;
    if (!p.empty() && (p.front() == '+' || p.front() == '-')) {
      negative = p.front() == '-';
      p.remove_prefix(1);
    }
    if (p.empty()) return std::nullopt;
    int64_t n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (negative && n != 0) return std::nullopt;
    parts.push_back(n);
    if (parts.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  return parts;
}

bool Newer(std::string_view a, std::string_view b) {
  auto pa = parse(a), pb = parse(b);
  if (!pa || !pb) return false;
  for (size_t i = 0; i < 4; ++i) {
    int64_t x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace orvane::upd
