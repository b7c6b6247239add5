// Handshake message codecs.
#include "tls/messages.h"

#include <algorithm>

namespace orvane::tls {
namespace {

Error decodeError(const char* what) { return MakeError(AlertDescription::kDecodeError, what); }

Bytes copy(ByteSpan s) { return Bytes(s.begin(), s.end()); }

const Extension* findExt(const std::vector<Extension>& exts, std::uint16_t type) {
  for (const auto& e : exts)
    if (e.type == type) return &e;
  return nullptr;
}

}  // namespace

const Random kHelloRetryRandom = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                  0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                  0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

const Extension* ClientHello::Find(std::uint16_t type) const { return findExt(extensions, type); }
Extension* ClientHello::Find(std::uint16_t type) {
  return const_cast<Extension*>(findExt(extensions, type));
}
const Extension* ServerHello::Find(std::uint16_t type) const { return findExt(extensions, type); }

Result<std::optional<HandshakeMessage>> NextHandshakeMessage(ByteSpan buf) {
  if (buf.size() < 4) return std::optional<HandshakeMessage>{};
  std::uint32_t len = std::uint32_t{buf[1]} << 16 | std::uint32_t{buf[2]} << 8 | buf[3];
  if (len > kMaxHandshakeMessage) return decodeError("handshake message too long");
  if (buf.size() < 4 + len) return std::optional<HandshakeMessage>{};
  return std::optional<HandshakeMessage>{
      HandshakeMessage{static_cast<HandshakeType>(buf[0]), buf.subspan(4, len), buf.subspan(0, 4 + len)}};
}

Bytes WrapHandshake(HandshakeType type, ByteSpan body) {
  WireWriter w;
  w.U8(static_cast<std::uint8_t>(type));
  w.Vec24(body);
  return w.Take();
}

Result<std::vector<Extension>> ParseExtensions(WireReader& r) {
  std::vector<Extension> out;
  ByteSpan all;
  if (!r.Vec16(all)) return decodeError("bad extensions length");
  WireReader er(all);
  while (!er.empty()) {
    std::uint16_t type;
    ByteSpan data;
    if (!er.U16(type) || !er.Vec16(data)) return decodeError("bad extension");
    for (const auto& e : out)  // RFC 8446 §4.2: no two extensions of one type
      if (e.type == type) return MakeError(AlertDescription::kIllegalParameter, "duplicate extension");
    out.push_back(Extension{type, copy(data)});
  }
  return out;
}

void SerializeExtensions(WireWriter& w, const std::vector<Extension>& exts) {
  auto m = w.Open(2);
  for (const auto& e : exts) {
    w.U16(e.type);
    w.Vec16(e.data);
  }
  w.Close(m);
}

Result<ClientHello> ParseClientHello(ByteSpan body) {
  WireReader r(body);
  ClientHello ch;
  ByteSpan random, sid, suites, comp;
  if (!r.U16(ch.legacyVersion) || !r.Fixed(32, random) || !r.Vec8(sid) || !r.Vec16(suites) ||
      !r.Vec8(comp))
    return decodeError("bad ClientHello");
  if (sid.size() > 32 || suites.size() % 2 || suites.empty() || comp.empty())
    return decodeError("bad ClientHello fields");
  std::copy(random.begin(), random.end(), ch.random.begin());
  ch.sessionId = copy(sid);
  for (std::size_t i = 0; i < suites.size(); i += 2)
    ch.cipherSuites.push_back(static_cast<std::uint16_t>(suites[i] << 8 | suites[i + 1]));
  ch.compressionMethods = copy(comp);
  // A TLS 1.3 hello always carries the extensions block (RFC 8446 §4.1.2); one without it could
  // not be written back byte for byte either.
  if (r.empty()) return decodeError("ClientHello without extensions");
  auto exts = ParseExtensions(r);
  if (!exts) return exts.error();
  ch.extensions = std::move(*exts);
  if (!r.done()) return decodeError("trailing bytes in ClientHello");
  return ch;
}

Bytes SerializeClientHello(const ClientHello& ch) {
  WireWriter w;
  w.U8(static_cast<std::uint8_t>(HandshakeType::kClientHello));
  auto m = w.Open(3);
  w.U16(ch.legacyVersion);
  w.Raw(ch.random);
  w.Vec8(ch.sessionId);
  auto suites = w.Open(2);
  for (auto s : ch.cipherSuites) w.U16(s);
  w.Close(suites);
  w.Vec8(ch.compressionMethods);
  SerializeExtensions(w, ch.extensions);
  w.Close(m);
  return w.Take();
}

Result<ServerHello> ParseServerHello(ByteSpan body) {
  WireReader r(body);
  ServerHello sh;
  ByteSpan random, sid;
  if (!r.U16(sh.legacyVersion) || !r.Fixed(32, random) || !r.Vec8(sid) || !r.U16(sh.cipherSuite) ||
      !r.U8(sh.compressionMethod))
    return decodeError("bad ServerHello");
  if (sid.size() > 32) return decodeError("bad ServerHello session id");
  std::copy(random.begin(), random.end(), sh.random.begin());
  sh.sessionIdEcho = copy(sid);
  auto exts = ParseExtensions(r);
  if (!exts) return exts.error();
  sh.extensions = std::move(*exts);
  if (!r.done()) return decodeError("trailing bytes in ServerHello");
  return sh;
}

Bytes SerializeServerHello(const ServerHello& sh) {
  WireWriter w;
  w.U8(static_cast<std::uint8_t>(HandshakeType::kServerHello));
  auto m = w.Open(3);
  w.U16(sh.legacyVersion);
  w.Raw(sh.random);
  w.Vec8(sh.sessionIdEcho);
  w.U16(sh.cipherSuite);
  w.U8(sh.compressionMethod);
  SerializeExtensions(w, sh.extensions);
  w.Close(m);
  return w.Take();
}

Result<std::vector<Extension>> ParseEncryptedExtensions(ByteSpan body) {
  WireReader r(body);
  auto exts = ParseExtensions(r);
  if (!exts) return exts.error();
  if (!r.done()) return decodeError("trailing bytes in EncryptedExtensions");
  return exts;
}

Bytes SerializeEncryptedExtensions(const std::vector<Extension>& exts) {
  WireWriter w;
  SerializeExtensions(w, exts);
  return WrapHandshake(HandshakeType::kEncryptedExtensions, w.bytes());
}

Result<Certificate> ParseCertificate(ByteSpan body) {
  WireReader r(body);
  Certificate c;
  ByteSpan ctx, list;
  if (!r.Vec8(ctx) || !r.Vec24(list) || !r.done()) return decodeError("bad Certificate");
  c.requestContext = copy(ctx);
  WireReader lr(list);
  while (!lr.empty()) {
    ByteSpan data;
    if (!lr.Vec24(data) || data.empty()) return decodeError("bad certificate entry");
    auto exts = ParseExtensions(lr);
    if (!exts) return exts.error();
    c.entries.push_back(CertificateEntry{copy(data), std::move(*exts)});
  }
  return c;
}

Bytes SerializeCertificate(const Certificate& c) {
  WireWriter w;
  w.Vec8(c.requestContext);
  auto m = w.Open(3);
  for (const auto& e : c.entries) {
    w.Vec24(e.data);
    SerializeExtensions(w, e.extensions);
  }
  w.Close(m);
  return WrapHandshake(HandshakeType::kCertificate, w.bytes());
}

Result<CompressedCertificate> ParseCompressedCertificate(ByteSpan body) {
  WireReader r(body);
  CompressedCertificate c;
  ByteSpan data;
  if (!r.U16(c.algorithm) || !r.U24(c.uncompressedLength) || !r.Vec24(data) || !r.done() || data.empty())
    return decodeError("bad CompressedCertificate");
  c.compressed = copy(data);
  return c;
}

Bytes SerializeCompressedCertificate(const CompressedCertificate& c) {
  WireWriter w;
  w.U16(c.algorithm);
  w.U24(c.uncompressedLength);
  w.Vec24(c.compressed);
  return WrapHandshake(HandshakeType::kCompressedCertificate, w.bytes());
}

Result<CertificateRequest> ParseCertificateRequest(ByteSpan body) {
  WireReader r(body);
  CertificateRequest c;
  ByteSpan ctx;
  if (!r.Vec8(ctx)) return decodeError("bad CertificateRequest");
  c.requestContext = copy(ctx);
  auto exts = ParseExtensions(r);
  if (!exts) return exts.error();
  c.extensions = std::move(*exts);
  if (!r.done()) return decodeError("trailing bytes in CertificateRequest");
  // RFC 8446 §4.3.2: signature_algorithms is mandatory.
  if (!findExt(c.extensions, ext::kSignatureAlgorithms))
    return MakeError(AlertDescription::kMissingExtension, "CertificateRequest without signature_algorithms");
  return c;
}

Bytes SerializeCertificateRequest(const CertificateRequest& c) {
  WireWriter w;
  w.Vec8(c.requestContext);
  SerializeExtensions(w, c.extensions);
  return WrapHandshake(HandshakeType::kCertificateRequest, w.bytes());
}

Result<CertificateVerify> ParseCertificateVerify(ByteSpan body) {
  WireReader r(body);
  CertificateVerify cv;
  ByteSpan sig;
  if (!r.U16(cv.scheme) || !r.Vec16(sig) || !r.done() || sig.empty()) return decodeError("bad CertificateVerify");
  cv.signature = copy(sig);
  return cv;
}

Bytes SerializeCertificateVerify(const CertificateVerify& cv) {
  WireWriter w;
  w.U16(cv.scheme);
  w.Vec16(cv.signature);
  return WrapHandshake(HandshakeType::kCertificateVerify, w.bytes());
}

Bytes SerializeFinished(ByteSpan verifyData) { return WrapHandshake(HandshakeType::kFinished, verifyData); }

Result<std::uint8_t> ParseKeyUpdate(ByteSpan body) {
  WireReader r(body);
  std::uint8_t v;
  if (!r.U8(v) || !r.done()) return decodeError("bad KeyUpdate");
  if (v > 1) return MakeError(AlertDescription::kIllegalParameter, "bad KeyUpdate request");
  return v;
}

Bytes SerializeKeyUpdate(bool requestUpdate) {
  std::uint8_t v = requestUpdate ? 1 : 0;
  return WrapHandshake(HandshakeType::kKeyUpdate, ByteSpan(&v, 1));
}

Status ParseNewSessionTicket(ByteSpan body) {
  WireReader r(body);
  std::uint32_t lifetime, ageAdd;
  ByteSpan nonce, ticket;
  if (!r.U32(lifetime) || !r.U32(ageAdd) || !r.Vec8(nonce) || !r.Vec16(ticket) || ticket.empty())
    return decodeError("bad NewSessionTicket");
  auto exts = ParseExtensions(r);
  if (!exts) return exts.error();
  if (!r.done()) return decodeError("trailing bytes in NewSessionTicket");
  return Ok{};
}

Result<Alert> ParseAlert(ByteSpan body) {
  if (body.size() != 2) return decodeError("bad alert");
  return Alert{static_cast<AlertLevel>(body[0]), static_cast<AlertDescription>(body[1])};
}

Result<std::vector<std::uint16_t>> ParseU16List8(ByteSpan data) {
  WireReader r(data);
  ByteSpan l;
  if (!r.Vec8(l) || !r.done() || l.size() % 2 || l.empty()) return decodeError("bad u16 list");
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < l.size(); i += 2) out.push_back(static_cast<std::uint16_t>(l[i] << 8 | l[i + 1]));
  return out;
}

Result<std::vector<std::uint16_t>> ParseU16List16(ByteSpan data) {
  WireReader r(data);
  ByteSpan l;
  if (!r.Vec16(l) || !r.done() || l.size() % 2 || l.empty()) return decodeError("bad u16 list");
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < l.size(); i += 2) out.push_back(static_cast<std::uint16_t>(l[i] << 8 | l[i + 1]));
  return out;
}

Bytes SerializeU16List8(const std::vector<std::uint16_t>& v) {
  WireWriter w;
  auto m = w.Open(1);
  for (auto x : v) w.U16(x);
  w.Close(m);
  return w.Take();
}

Bytes SerializeU16List16(const std::vector<std::uint16_t>& v) {
  WireWriter w;
  auto m = w.Open(2);
  for (auto x : v) w.U16(x);
  w.Close(m);
  return w.Take();
}

Result<std::vector<KeyShareEntry>> ParseClientKeyShares(ByteSpan data) {
  WireReader r(data);
  ByteSpan l;
  if (!r.Vec16(l) || !r.done()) return decodeError("bad key_share");
  WireReader lr(l);
  std::vector<KeyShareEntry> out;
  while (!lr.empty()) {
    KeyShareEntry e;
    ByteSpan key;
    if (!lr.U16(e.group) || !lr.Vec16(key) || key.empty()) return decodeError("bad key_share entry");
    for (const auto& o : out)  // RFC 8446 §4.2.8: one share per group
      if (o.group == e.group) return MakeError(AlertDescription::kIllegalParameter, "duplicate key share");
    e.key = copy(key);
    out.push_back(std::move(e));
  }
  return out;
}

Bytes SerializeClientKeyShares(const std::vector<KeyShareEntry>& shares) {
  WireWriter w;
  auto m = w.Open(2);
  for (const auto& s : shares) {
    w.U16(s.group);
    w.Vec16(s.key);
  }
  w.Close(m);
  return w.Take();
}

Result<KeyShareEntry> ParseServerKeyShare(ByteSpan data) {
  WireReader r(data);
  KeyShareEntry e;
  ByteSpan key;
  if (!r.U16(e.group) || !r.Vec16(key) || !r.done() || key.empty()) return decodeError("bad server key_share");
  e.key = copy(key);
  return e;
}

Bytes SerializeServerKeyShare(const KeyShareEntry& share) {
  WireWriter w;
  w.U16(share.group);
  w.Vec16(share.key);
  return w.Take();
}

Result<std::vector<std::string>> ParseProtocolList(ByteSpan data) {
  WireReader r(data);
  ByteSpan l;
  if (!r.Vec16(l) || !r.done() || l.empty()) return decodeError("bad protocol list");
  WireReader lr(l);
  std::vector<std::string> out;
  while (!lr.empty()) {
    ByteSpan p;
    if (!lr.Vec8(p) || p.empty()) return decodeError("bad protocol name");
    out.emplace_back(p.begin(), p.end());
  }
  return out;
}

Bytes SerializeProtocolList(const std::vector<std::string>& protos) {
  WireWriter w;
  auto m = w.Open(2);
  for (const auto& p : protos) w.Vec8(ByteSpan(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
  w.Close(m);
  return w.Take();
}

Result<std::string> ParseServerName(ByteSpan data) {
  WireReader r(data);
  ByteSpan l;
  if (!r.Vec16(l) || !r.done()) return decodeError("bad server_name");
  WireReader lr(l);
  while (!lr.empty()) {
    std::uint8_t type;
    ByteSpan name;
    if (!lr.U8(type) || !lr.Vec16(name)) return decodeError("bad server_name entry");
    if (type == 0) return std::string(name.begin(), name.end());
  }
  return decodeError("server_name without host name");
}

Bytes SerializeServerName(const std::string& host) {
  WireWriter w;
  auto m = w.Open(2);
  w.U8(0);
  w.Vec16(ByteSpan(reinterpret_cast<const std::uint8_t*>(host.data()), host.size()));
  w.Close(m);
  return w.Take();
}

Result<std::uint16_t> ParseU16(ByteSpan data) {
  WireReader r(data);
  std::uint16_t v;
  if (!r.U16(v) || !r.done()) return decodeError("bad 16-bit extension");
  return v;
}

}  // namespace orvane::tls
