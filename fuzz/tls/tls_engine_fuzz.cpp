// Fuzzes what a TLS peer controls: the client's handshake reader (server bytes after a fixed
// ClientHello), the record layer under each suite's keys, and the message codecs.
// The first input byte picks the target.
#include <cstdint>
#include <cstring>

#include "tls/connection.h"
#include "tls/messages.h"
#include "tls/record.h"

namespace {

using namespace orvane::tls;

// RFC 8448 §3 ClientHello (empty session id, one X25519 share) and its private key, so a seed holding the
// trace's ServerHello reaches the encrypted part of the handshake.
const char kHelloHex[] =
    "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113031302010000910000000b"
    "0009000006736572766572ff01000100000a00140012001d0017001800190100010101020103010400230000003300260024001d00209938"
    "1de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c002b0003020304000d0020001e04030503060302030804080508"
    "0604010501060102010402050206020202002d00020101001c00024001";
const char kPrivateHex[] = "49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005";

Bytes fromHex(const char* h) {
  Bytes out;
  for (std::size_t i = 0; h[i] && h[i + 1]; i += 2) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  }
  return out;
}

void fuzzClient(ByteSpan in) {
  ClientHelloState st;
  st.raw = fromHex(kHelloHex);
  auto parsed = ParseClientHello(ByteSpan(st.raw).subspan(4));
  if (!parsed) __builtin_trap();
  st.hello = *parsed;
  auto key = KeySharePrivate::FromX25519Private(fromHex(kPrivateHex));
  st.keyShares.push_back(std::move(*key));
  ClientConfig cfg;
  cfg.serverName = "server";
  cfg.verifyCertificate = false;
  auto c = Connection::Client(std::move(cfg), std::move(st));
  if (!c) __builtin_trap();
  // Deliver in two pieces so both whole and split records are exercised.
  std::size_t half = in.empty() ? 0 : in[0] % (in.size() + 1);
  (*c)->Feed(in.first(half));
  (void)(*c)->ProcessOneRecord();
  (*c)->Feed(in.subspan(half));
  (void)(*c)->Process();
  std::uint8_t buf[256];
  while ((*c)->Read(buf) > 0) {
  }
  (void)(*c)->TakeOutput();
}

void fuzzRecords(ByteSpan in) {
  if (in.empty()) return;
  static const std::uint16_t kSuites[] = {suite::kAes128GcmSha256, suite::kAes256GcmSha384,
                                          suite::kChaCha20Poly1305Sha256};
  const CipherSuiteInfo& s = *FindCipherSuite(kSuites[in[0] % 3]);
  Bytes secret(orvane::crypto::DigestSize(s.hash), 0x42);
  RecordLayer rl;
  if (in[0] & 4) rl.SetReadProtection(s, secret);
  if (in[0] & 8) rl.SetOwnRecordSizeLimit(static_cast<std::uint16_t>(64 + in[0]));
  in = in.subspan(1);
  while (!in.empty()) {
    auto r = rl.Read(in);
    if (!r || !*r) return;
    in = in.subspan((*r)->consumed);
  }
}

void fuzzCodecs(ByteSpan in) {
  (void)ParseClientHello(in);
  (void)ParseServerHello(in);
  (void)ParseEncryptedExtensions(in);
  (void)ParseCertificate(in);
  (void)ParseCompressedCertificate(in);
  (void)ParseCertificateRequest(in);
  (void)ParseCertificateVerify(in);
  (void)ParseNewSessionTicket(in);
  (void)ParseKeyUpdate(in);
  (void)ParseClientKeyShares(in);
  (void)ParseProtocolList(in);
  (void)ParseServerName(in);
  if (auto ch = ParseClientHello(in); ch && SerializeClientHello(*ch).size() != in.size() + 4) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteSpan in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: fuzzClient(in); break;
    case 1: fuzzRecords(in); break;
    default: fuzzCodecs(in); break;
  }
  return 0;
}
