// REALITY client settings: fingerprint name, server key, short id, spider path and counts.
#include <algorithm>
#include <charconv>

#include "crypto/encoding.h"
#include "tessik/infra/conf/builders.h"
#include "tls/fingerprints/fingerprint.h"

namespace tessik::conf {
namespace {

// The name that asks the TLS layer for its own, unimitated hello: a tunnel that stands out.
constexpr std::string_view kNativeHello = "hellonative";

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::int64_t readInt(std::string_view s) {
  std::int64_t n = 0;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() ? n : 0;
}

// Query decoding as form values: "+" is a blank, "%XX" a byte; a bad escape drops the pair.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || hexVal(s[i + 1]) < 0 || hexVal(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Splits the spider path into `SpiderX` without the count keys and the ten counts of `SpiderY`.
void buildSpider(std::string_view spiderX, config::RealityConfig& rc) {
  std::string_view fragment;
  if (auto h = spiderX.find('#'); h != std::string_view::npos) {
    fragment = spiderX.substr(h);
    spiderX = spiderX.substr(0, h);
  }
  std::string_view path = spiderX, rawQuery;
  if (auto q = spiderX.find('?'); q != std::string_view::npos) {
    path = spiderX.substr(0, q);
    rawQuery = spiderX.substr(q + 1);
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto k = queryUnescape(pair.substr(0, eq));
    auto v = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (k && v) pairs.emplace_back(std::move(*k), std::move(*v));
  }
  static constexpr std::string_view keys[5] = {"p", "c", "t", "i", "r"};
  for (int k = 0; k < 5; ++k) {
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == keys[k]; });
    if (it == pairs.end() || it->second.empty()) continue;
    std::string_view v = it->second;
    if (auto dash = v.find('-'); dash != std::string_view::npos) {
      rc.SpiderY[2 * k] = readInt(v.substr(0, dash));
      rc.SpiderY[2 * k + 1] = readInt(v.substr(dash + 1));
    } else {
      rc.SpiderY[2 * k] = rc.SpiderY[2 * k + 1] = readInt(v);
    }
  }
  std::erase_if(pairs, [](const auto& p) {
    return std::find(std::begin(keys), std::end(keys), p.first) != std::end(keys);
  });
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out(path);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    out += i == 0 ? '?' : '&';
    out += queryEscape(pairs[i].first) + "=" + queryEscape(pairs[i].second);
  }
  out += fragment;
  rc.SpiderX = std::move(out);
}

}  // namespace

Result<config::RealityConfig> BuildReality(Ctx& ctx, const Value& obj) {
  config::RealityConfig rc;
  std::string publicKey, password, shortId, mldsa, spiderX;
  std::vector<std::string> serverNames, shortIds;
  for (Error e : {GetString(ctx, obj, "serverName", rc.ServerName), GetString(ctx, obj, "fingerprint", rc.Fingerprint),
                  GetString(ctx, obj, "publicKey", publicKey), GetString(ctx, obj, "password", password),
                  GetString(ctx, obj, "shortId", shortId), GetString(ctx, obj, "mldsa65Verify", mldsa),
                  GetString(ctx, obj, "spiderX", spiderX), GetBool(ctx, obj, "show", rc.Show),
                  GetString(ctx, obj, "masterKeyLog", rc.MasterKeyLog),
                  GetStrings(ctx, obj, "serverNames", serverNames), GetStrings(ctx, obj, "shortIds", shortIds)}) {
    if (e) return e;
  }
  if (obj.Find("target") || obj.Find("dest"))
    return errors::New("REALITY: the server form (\"target\"/\"dest\") cannot be used by an outbound");

  rc.Fingerprint = ToLower(rc.Fingerprint);
  if (rc.Fingerprint == "unsafe" || rc.Fingerprint == kNativeHello)
    return errors::New("invalid \"fingerprint\": ", rc.Fingerprint);
  // The names are the fingerprint catalog's, so the two can never disagree.
  if (!rc.Fingerprint.empty() && !orvane::tls::LookupFingerprint(rc.Fingerprint))
    return errors::New("unknown \"fingerprint\": ", rc.Fingerprint);

  if (!serverNames.empty()) return errors::New("non-empty \"serverNames\", please use \"serverName\" instead");

  if (!password.empty()) publicKey = password;
  if (publicKey.empty()) return errors::New("empty \"password\"");
  auto key = orvane::crypto::Base64UrlDecode(publicKey);
  if (!key || key->size() != 32) return errors::New("invalid \"password\": ", publicKey);
  rc.PublicKey = std::move(*key);

  if (!shortIds.empty()) return errors::New("non-empty \"shortIds\", please use \"shortId\" instead");
  if (shortId.size() > 16) return errors::New("too long \"shortId\": ", shortId);
  if (shortId.size() % 2 != 0) return errors::New("invalid \"shortId\": ", shortId);
  for (std::size_t i = 0; i < shortId.size(); i += 2) {
    int hi = hexVal(shortId[i]), lo = hexVal(shortId[i + 1]);
    if (hi < 0 || lo < 0) return errors::New("invalid \"shortId\": ", shortId);
    rc.ShortId[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }

  if (!mldsa.empty()) {
    auto v = orvane::crypto::Base64UrlDecode(mldsa);
    if (!v || v->size() != 1952) return errors::New("invalid \"mldsa65Verify\": ", mldsa);
    rc.Mldsa65Verify = std::move(*v);
  }

  if (spiderX.empty()) spiderX = "/";
  if (spiderX[0] != '/') return errors::New("invalid \"spiderX\": ", spiderX);
  buildSpider(spiderX, rc);
  return rc;
}

}  // namespace tessik::conf
