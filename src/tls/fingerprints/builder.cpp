// Turns a HelloShape into a fresh ClientHello per connection: random, session id, GREASE values,
// key shares, ECH GREASE and (for Chrome) the extension permutation are drawn anew each time, the
// way the browsers draw them; the retry hook keeps that shape for the second hello.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <memory>

#include "crypto/random.h"
#include "crypto/x25519.h"
#include "tls/fingerprints/shape.h"

namespace orvane::tls::fp {
namespace {

bool isIpLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::uint16_t greaseFrom(std::uint8_t r) {
  std::uint16_t v = static_cast<std::uint16_t>((r & 0xf0) | 0x0a);
  return static_cast<std::uint16_t>(v << 8 | v);
}

// One GREASE value per position, drawn independently as BoringSSL does; only the two GREASE
// extensions are kept apart, since a hello may not carry one extension type twice.
struct GreaseValues {
  std::uint16_t cipher, group, ext1, ext2, version, sigAlg;
};

GreaseValues drawGrease() {
  Bytes r = crypto::RandomBytes(6);
  GreaseValues g{greaseFrom(r[0]), greaseFrom(r[1]), greaseFrom(r[2]),
                 greaseFrom(r[3]), greaseFrom(r[4]), greaseFrom(r[5])};
  if (g.ext2 == g.ext1) g.ext2 ^= 0x1010;
  return g;
}

std::vector<std::uint16_t> withGrease(const std::vector<std::uint16_t>& list, std::uint16_t grease) {
  std::vector<std::uint16_t> out = list;
  for (auto& v : out)
    if (v == kGrease) v = grease;
  return out;
}

Bytes fromHex(std::string_view hex) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  return out;
}

Bytes protocolList(const std::vector<std::string_view>& protos) {
  std::vector<std::string> v(protos.begin(), protos.end());
  return SerializeProtocolList(v);
}

Bytes echGrease(const EchGreaseShape& e) {
  WireWriter w;
  w.U8(0);        // outer
  w.U16(0x0001);  // HKDF-SHA256
  w.U16(e.aeads.empty() ? 0x0001 : e.aeads[crypto::RandomBelow(e.aeads.size())]);
  w.U8(crypto::RandomBytes(1)[0]);  // config_id
  // enc: a real X25519 public key, as a sealing client would send
  if (auto k = TakeReservedKeyShare(group::kX25519)) {
    w.Vec16(k->publicShare());
  } else {
    w.Vec16(crypto::X25519Generate().publicKey);
  }
  std::size_t payload = e.payloadSizes.empty() ? 144 : e.payloadSizes[crypto::RandomBelow(e.payloadSizes.size())];
  w.Vec16(crypto::RandomBytes(payload));
  return w.Take();
}

bool isGreaseValue(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// RFC 7685 the BoringSSL way: a hello of 256..511 bytes (handshake header included) grows to 512,
// the padding extension's body holding at least one byte.
std::optional<Extension> paddingFor(std::size_t unpadded) {
  if (unpadded <= 0xff || unpadded >= 0x200) return std::nullopt;
  std::size_t len = 0x200 - unpadded;
  len = len >= 5 ? len - 4 : 1;
  return Extension{ext::kPadding, Bytes(len, 0)};
}

void removePadding(ClientHelloState& st) {
  auto& exts = st.hello.extensions;
  exts.erase(std::remove_if(exts.begin(), exts.end(), [](const Extension& e) { return e.type == ext::kPadding; }),
             exts.end());
}

// Serializes `st` with the padding extension last (where every padding browser puts it, since we
// never send pre_shared_key), sized for what the hello now holds.
void serializePadded(ClientHelloState& st, bool pads) {
  removePadding(st);
  if (pads)
    if (auto pad = paddingFor(SerializeClientHello(st.hello).size())) st.hello.extensions.push_back(*pad);
  st.Serialize();
}

}  // namespace

Result<FingerprintHello> BuildFromShape(const HelloShape& shape, std::string_view serverName) {
  const GreaseValues g = drawGrease();
  ClientHelloState st;
  ClientHello& ch = st.hello;
  if (!crypto::RandomBytes(ch.random)) return MakeError(AlertDescription::kInternalError, "no randomness");
  ch.sessionId = crypto::RandomBytes(32);
  ch.cipherSuites = withGrease(shape.cipherSuites, g.cipher);

  std::vector<const ExtensionShape*> order;
  for (const auto& e : shape.extensions) order.push_back(&e);
  if (shape.shuffle) {
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < order.size(); ++i) {
      Body b = order[i]->body;
      if (b != Body::kGreaseFirst && b != Body::kGreaseLast && b != Body::kPadding &&
          order[i]->type != ext::kPreSharedKey)
        slots.push_back(i);
    }
    for (std::size_t i = slots.size(); i > 1; --i)
      std::swap(order[slots[i - 1]], order[slots[crypto::RandomBelow(i)]]);
  }

  const bool withName = !serverName.empty() && !isIpLiteral(serverName);
  bool pads = false;
  for (const ExtensionShape* e : order) {
    Bytes body;
    std::uint16_t type = e->type;
    switch (e->body) {
      case Body::kGreaseFirst:
        type = g.ext1;
        break;
      case Body::kGreaseLast:
        type = g.ext2;
        body = {0};
        break;
      case Body::kServerName:
        if (!withName) continue;
        body = SerializeServerName(std::string(serverName));
        break;
      case Body::kFixed:
        body = fromHex(e->hex);
        break;
      case Body::kGroups:
        body = SerializeU16List16(withGrease(shape.groups, g.group));
        break;
      case Body::kKeyShare: {
        std::vector<KeyShareEntry> shares;
        for (auto grp : shape.keyShares) {
          if (grp == kGrease) {
            shares.push_back(KeyShareEntry{g.group, {0}});
            continue;
          }
          std::optional<KeySharePrivate> reserved = TakeReservedKeyShare(grp);
          auto k = reserved ? Result<KeySharePrivate>(std::move(*reserved)) : KeySharePrivate::Generate(grp);
          if (!k) return k.error();
          shares.push_back(KeyShareEntry{grp, k->publicShare()});
          st.keyShares.push_back(std::move(*k));
        }
        body = SerializeClientKeyShares(shares);
        break;
      }
      case Body::kVersions:
        body = SerializeU16List8(withGrease(shape.versions, g.version));
        break;
      case Body::kSigAlgs:
        body = SerializeU16List16(withGrease(shape.sigAlgs, g.sigAlg));
        break;
      case Body::kAlpn:
        if (shape.alpn.empty()) continue;
        body = protocolList(shape.alpn);
        break;
      case Body::kAlps:
        if (shape.alpn.empty() || shape.alps.empty()) continue;
        body = protocolList(shape.alps);
        break;
      case Body::kCertCompression: {
        WireWriter w;
        auto m = w.Open(1);
        for (auto a : shape.certCompression) w.U16(a);
        w.Close(m);
        body = w.Take();
        break;
      }
      case Body::kEchGrease:
        body = echGrease(shape.ech);
        break;
      case Body::kPadding:
        pads = true;
        continue;
    }
    ch.extensions.push_back(Extension{type, std::move(body)});
  }
  serializePadded(st, pads);

  FingerprintHello out{std::move(st), nullptr, {}};
  const bool greaseLast =
      std::any_of(shape.extensions.begin(), shape.extensions.end(), [](const auto& e) { return e.body == Body::kGreaseLast; });
  out.onHelloRetry = [pads, greaseLast](const HelloRetryInfo& info, ClientHelloState& second) -> Status {
    // The engine left every extension where it was, swapped in the requested share and put a
    // cookie last; a browser keeps its closing GREASE extension (and padding) last.
    removePadding(second);
    auto& exts = second.hello.extensions;
    if (info.cookie && greaseLast) {
      auto cookie = std::find_if(exts.begin(), exts.end(), [](const Extension& e) { return e.type == ext::kCookie; });
      if (cookie != exts.end() && cookie != exts.begin() && isGreaseValue(std::prev(cookie)->type))
        std::iter_swap(cookie, std::prev(cookie));
    }
    serializePadded(second, pads);
    return Ok{};
  };
  if (!shape.alps.empty() && !shape.alpn.empty()) {
    // The HTTP/2 SETTINGS Chrome announces: header table 65536, no push, initial window 6 MiB,
    // header list 256 KiB.
    out.alpsSettings.emplace_back("h2", fromHex("000100010000000200000000000400600000000600040000"));
  }
  return out;
}

}  // namespace orvane::tls::fp
