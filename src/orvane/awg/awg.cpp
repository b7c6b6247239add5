/*
 * Turns the build's settings, an access link and a user id into what the AmneziaWG helper and the
 * core need to run together. awgFor reads the link and looks up the server record by host; UAPI
 * joins that record with the key derived from the user id into the helper's configuration, and
 * viaAWG points the core's outbound at the helper. Nothing here touches files or processes or
 * keeps state. The overloads without explicit parameters take them from settings() and pass them
 * on.
 */
#include "orvane/awg/awg.h"

#include <nlohmann/json.hpp>

#include "crypto/encoding.h"
#include "crypto/sha.h"
#include "orvane/settings/settings.h"
#include "orvane/xcfg/link.h"

namespace orvane::awg {
namespace {

// Makes differently typed forms of one user id hash alike. Only ASCII letters are lowered,
// whatever the locale.
std::string normalized(std::string_view uuid) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!uuid.empty() && space(uuid.front())) uuid.remove_prefix(1);
  while (!uuid.empty() && space(uuid.back())) uuid.remove_suffix(1);
  std::string s(uuid);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Hashes the prefix directly followed by the normalized id. The address and the key use separate
// prefixes, so the two digests differ for one user.
std::array<uint8_t, 32> derive(std::string_view prefix, std::string_view uuid) {
  std::string input = std::string(prefix) + normalized(uuid);
  return crypto::Sha256(crypto::ByteSpan(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
}

}  // namespace

Params buildParams() {
  const Settings& s = settings();
  // Filled by position, so the order must follow the fields of Params; two swapped strings would
  // still compile.
  return Params{s.awgHost, s.awgPublicKey, s.awgHeaders, s.awgAddressPrefix, s.awgKeyPrefix, s.awgPort};
}

std::optional<Server> ForHost(std::string_view host) { return ForHost(host, buildParams()); }

std::optional<Server> ForHost(std::string_view host, const Params& p) {
  // An empty configured host matches nothing, not even an empty host argument.
  if (p.host.empty() || host != p.host) return std::nullopt;
  std::string obf = "jc=4\njmin=40\njmax=70\ns1=52\ns2=87\n";
  // headers[0] becomes h1. Every line ends in a line feed because UAPI appends the next key
  // straight after this text.
  for (size_t i = 0; i < 4; ++i) obf += "h" + std::to_string(i + 1) + "=" + std::to_string(p.headers[i]) + "\n";
  return Server{p.pub, obf, p.port};
}

std::string IP(std::string_view uuid) { return IP(uuid, settings().awgAddressPrefix); }

std::string IP(std::string_view uuid, std::string_view addressPrefix) {
  auto d = derive(addressPrefix, uuid);
  // The third number falls in 1..254 and the fourth in 2..253: digest bytes 255 and 255 give
  // 10.66.2.5.
  return "10.66." + std::to_string(d[0] % 254 + 1) + "." + std::to_string(d[1] % 252 + 2);
}

std::string PrivateKey(std::string_view uuid, std::string_view keyPrefix) {
  auto d = derive(keyPrefix, uuid);
  return crypto::HexEncode(d);
}

std::string UAPI(const Server& server, std::string_view uuid, std::string_view host) {
  return UAPI(server, uuid, host, settings().awgKeyPrefix);
}

std::string UAPI(const Server& server, std::string_view uuid, std::string_view host, std::string_view keyPrefix) {
  return "private_key=" + PrivateKey(uuid, keyPrefix) + "\n" + server.Obf + "public_key=" + server.Pub + "\n" +
         "endpoint=" + std::string(host) + ":" + std::to_string(server.Port) + "\n" + "persistent_keepalive_interval=25\n" +
         "allowed_ip=0.0.0.0/0\n";
}

LinkTarget awgFor(std::string_view link) { return awgFor(link, buildParams()); }

LinkTarget awgFor(std::string_view link, const Params& p) {
  xcfg::LinkResult parsed = xcfg::ParseLink(link);
  if (parsed.error || !parsed.link.hasUser) return {};
  // A link to another host still returns its user id and host, so callers must test server.
  return LinkTarget{ForHost(parsed.link.host, p), parsed.link.user, parsed.link.host};
}

ViaResult viaAWG(std::string_view document) {
  using Json = nlohmann::ordered_json;
  // With exceptions off, bad JSON comes back as a discarded value. The ordered type keeps the keys
  // in their original order.
  Json doc = Json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {std::string(document), "the core configuration is not a JSON object"};
  auto outbounds = doc.find("outbounds");
  if (outbounds != doc.end() && outbounds->is_array()) {
    const Json replacement = {
        {"tag", "proxy"},
        {"protocol", "socks"},
        {"settings", {{"servers", Json::array({{{"address", "127.0.0.1"}, {"port", kHelperPort}}})}}}};
    for (auto& o : *outbounds) {
      // For an element that is not an object this yields end(), so the test below skips it.
      auto tag = o.is_object() ? o.find("tag") : o.end();
      // The whole outbound is replaced, not merged, so none of its old transport settings remain;
      // the tag stays "proxy" for rules that name it.
      if (tag != o.end() && tag->is_string() && *tag == "proxy") o = replacement;
    }
  }
  // Invalid UTF-8 is replaced here, where the default handler would throw.
  return {doc.dump(-1, ' ', false, Json::error_handler_t::replace), std::nullopt};
}

// Nothing is trimmed, so a UUID with a space around it fails on length. Version and variant digits
// are not checked.
bool isUUID(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = t[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // The four dash positions accept only a dash and the other 32 only a hex digit.
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

}  // namespace orvane::awg
