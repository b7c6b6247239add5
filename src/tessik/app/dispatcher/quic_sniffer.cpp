// All lengths come from the peer: each is checked against the bytes that remain before use, and
// variable-length integers (up to 2^62 - 1) are compared in 64 bits so that no sum can wrap.
#include "tessik/app/dispatcher/quic_sniffer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/aead.h"
#include "crypto/aes_block.h"
#include "crypto/hkdf.h"
#include "tessik/app/dispatcher/sniff_errors.h"
#include "tessik/app/dispatcher/tls_sniffer.h"

namespace tessik::dispatcher {
namespace {

namespace crypto = orvane::crypto;

constexpr std::uint32_t kVersion1 = 1;
constexpr std::uint32_t kVersionDraft29 = 0xff00001d;
// RFC 9001 section 5.2 and its draft-29 predecessor.
constexpr std::array<std::uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                       0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr std::size_t kSampleSize = 16;

Error notQuic() { return errors::New("not quic"); }
Error notInitial() { return errors::New("not initial packet"); }

// Reads bytes front to back; every read says whether the bytes were there.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t Pos() const { return pos_; }
  std::size_t Left() const { return b_.size() - pos_; }
  bool Byte(std::uint8_t& out) {
    if (Left() < 1) return false;
    out = b_[pos_++];
    return true;
  }
  bool Skip(std::uint64_t n) {
    if (n > Left()) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  bool Bytes(std::uint64_t n, std::span<const std::uint8_t>& out) {
    if (n > Left()) return false;
    out = b_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  // RFC 9000 section 16: the top two bits of the first byte give the length 1, 2, 4 or 8.
  bool VarInt(std::uint64_t& out) {
    if (Left() < 1) return false;
    std::size_t len = std::size_t{1} << (b_[pos_] >> 6);
    if (Left() < len) return false;
    std::uint64_t v = b_[pos_] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | b_[pos_ + i];
    pos_ += len;
    out = v;
    return true;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// HKDF-Expand-Label of TLS 1.3 (RFC 8446 section 7.1) with an empty context.
std::optional<crypto::Bytes> expandLabel(crypto::ByteSpan secret, std::string_view label, std::size_t length) {
  crypto::Bytes info;
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  return crypto::HkdfExpand(crypto::HashAlg::kSha256, secret, info, length);
}

struct InitialKeys {
  crypto::Bytes key, iv, hp;
};

std::optional<InitialKeys> clientInitialKeys(std::uint32_t version, crypto::ByteSpan dcid) {
  crypto::ByteSpan salt = version == kVersion1 ? crypto::ByteSpan(kSaltV1) : crypto::ByteSpan(kSaltDraft29);
  crypto::Bytes initial = crypto::HkdfExtract(crypto::HashAlg::kSha256, salt, dcid);
  auto client = expandLabel(initial, "client in", 32);
  if (!client) return std::nullopt;
  auto key = expandLabel(*client, "quic key", 16);
  auto iv = expandLabel(*client, "quic iv", 12);
  auto hp = expandLabel(*client, "quic hp", 16);
  if (!key || !iv || !hp) return std::nullopt;
  return InitialKeys{std::move(*key), std::move(*iv), std::move(*hp)};
}

// Walks the frames of one decrypted Initial, copying CRYPTO data into `crypto` at its offset.
Error readFrames(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& cryptoBuf, std::size_t& used) {
  Cursor c(plain);
  std::uint8_t type = 0;
  while (c.Byte(type)) {
    std::uint64_t v = 0, count = 0, length = 0, offset = 0;
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:  // ACK
      case 0x03:  // ACK with ECN counts
        if (!c.VarInt(v) || !c.VarInt(v) || !c.VarInt(count) || !c.VarInt(v)) return Error::UnexpectedEof();
        // Each range takes at least two bytes, so a huge count runs out of input quickly.
        for (std::uint64_t i = 0; i < count; ++i) {
          if (!c.VarInt(v) || !c.VarInt(v)) return Error::UnexpectedEof();
        }
        if (type == 0x03 && (!c.VarInt(v) || !c.VarInt(v) || !c.VarInt(v))) return Error::UnexpectedEof();
        break;
      case 0x06: {  // CRYPTO
        std::span<const std::uint8_t> data;
        if (!c.VarInt(offset) || !c.VarInt(length) || !c.Bytes(length, data)) return Error::UnexpectedEof();
        // Both values are below 2^62, so the sum cannot wrap in 64 bits.
        if (offset + length > cryptoBuf.size()) return errors::New("short buffer");
        std::copy(data.begin(), data.end(), cryptoBuf.begin() + static_cast<std::ptrdiff_t>(offset));
        used = std::max(used, static_cast<std::size_t>(offset + length));
        break;
      }
      case 0x1c:  // CONNECTION_CLOSE
        if (!c.VarInt(v) || !c.VarInt(v) || !c.VarInt(length) || !c.Skip(length)) return Error::UnexpectedEof();
        break;
      default:
        return notInitial();
    }
  }
  return {};
}

}  // namespace

Result<SniffResult> SniffQUIC(std::span<const std::uint8_t> input) {
  if (input.empty()) return ErrNoClue();
  // Header protection is removed in place, so work on a copy; the caller's bytes stay as read.
  std::vector<std::uint8_t> buf(input.begin(), input.end());
  std::vector<std::uint8_t> cryptoBuf(kQuicCryptoBufferSize, 0);
  std::size_t used = 0;

  std::span<std::uint8_t> rest(buf);
  while (!rest.empty()) {
    Cursor c(rest);
    std::uint8_t first = 0;
    c.Byte(first);
    if ((first & 0x80) == 0 || (first & 0x40) == 0) return notInitial();
    std::span<const std::uint8_t> versionBytes;
    if (!c.Bytes(4, versionBytes)) return notQuic();
    std::uint32_t version = (std::uint32_t{versionBytes[0]} << 24) | (std::uint32_t{versionBytes[1]} << 16) |
                            (std::uint32_t{versionBytes[2]} << 8) | versionBytes[3];
    if (version != kVersion1 && version != kVersionDraft29) return notQuic();

    std::uint8_t dcidLen = 0, scidLen = 0;
    std::span<const std::uint8_t> dcid, scid;
    if (!c.Byte(dcidLen) || !c.Bytes(dcidLen, dcid) || !c.Byte(scidLen) || !c.Bytes(scidLen, scid)) return notQuic();

    bool isInitial = ((first & 0x30) >> 4) == 0;
    if (isInitial) {
      std::uint64_t tokenLen = 0;
      if (!c.VarInt(tokenLen) || tokenLen > rest.size() || !c.Skip(tokenLen)) return notQuic();
    }
    std::uint64_t packetLen = 0;
    if (!c.VarInt(packetLen) || packetLen < 4) return notQuic();
    const std::size_t hdrLen = c.Pos();
    if (packetLen > rest.size() - hdrLen) return ErrNoClue();
    const std::size_t packetEnd = hdrLen + static_cast<std::size_t>(packetLen);

    if (!isInitial) {
      rest = rest.subspan(packetEnd);
      continue;
    }
    // The sample for header protection is 16 bytes starting 4 bytes past the packet number's
    // offset (RFC 9001 section 5.4.2); a packet too short to hold it cannot be valid.
    if (packetLen < 4 + kSampleSize) return notQuic();

    auto keys = clientInitialKeys(version, dcid);
    if (!keys) return errors::New("failed to derive QUIC initial keys");
    auto mask = crypto::AesEncryptBlock(keys->hp, rest.subspan(hdrLen + 4, kSampleSize));
    if (!mask) return errors::New("failed to compute QUIC header protection mask");

    rest[0] ^= (*mask)[0] & 0x0f;
    const std::size_t pnLen = (rest[0] & 3) + 1;
    std::uint64_t packetNumber = 0;
    for (std::size_t i = 0; i < pnLen; ++i) {
      rest[hdrLen + i] ^= (*mask)[1 + i];
      packetNumber = (packetNumber << 8) | rest[hdrLen + i];
    }
    std::array<std::uint8_t, crypto::kAeadNonceSize> nonce{};
    std::copy(keys->iv.begin(), keys->iv.end(), nonce.begin());
    for (std::size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(packetNumber >> (8 * i));

    auto aad = rest.first(hdrLen + pnLen);
    auto sealed = rest.subspan(hdrLen + pnLen, packetEnd - hdrLen - pnLen);  // holds at least the tag
    auto plain = crypto::AeadOpen(crypto::AeadAlg::kAes128Gcm, keys->key, nonce, aad, sealed);
    if (!plain) return errors::New("failed to decrypt QUIC initial packet");

    if (Error e = readFrames(*plain, cryptoBuf, used)) return e;
    auto name = ReadClientHelloServerName(std::span<const std::uint8_t>(cryptoBuf).first(used));
    if (name) return SniffResult{"quic", std::move(*name)};
    rest = rest.subspan(packetEnd);
  }
  return ErrProtoNeedMoreData();
}

}  // namespace tessik::dispatcher
