// Fixtures of the sniffer tests: files from data/ and QUIC Initial packets protected here.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/aead.h"
#include "crypto/aes_block.h"
#include "crypto/encoding.h"
#include "crypto/hkdf.h"
#include "tessik/app/dispatcher/sniff_errors.h"

namespace tessik::dispatcher::test {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened is reported with its name as a test failure, and the result is then
// empty, because EXPECT does not stop the caller.
inline Bytes ReadData(const std::string& name) {
  std::ifstream in(std::string(ORVANE_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes ReadHex(const std::string& name) {
  Bytes raw = ReadData(name);
  std::string hex;
  for (auto c : raw) {
    // Line breaks and spaces in the hex file are dropped before decoding. The elements are
    // unsigned bytes, so std::isspace gets no negative value.
    if (!std::isspace(c)) hex += static_cast<char>(c);
  }
  auto bytes = orvane::crypto::HexDecode(hex);
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : Bytes{};
}

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// "no clue", "need more data" or the error's text.
inline std::string Kind(const Error& e) {
  // The two special errors are matched by predicate and get fixed names, so test tables do not
  // depend on their wording.
  if (IsNoClue(e)) return "no clue";
  if (IsNeedMoreData(e)) return "need more data";
  return e.String();
}

// The TLS 1.3 HKDF-Expand-Label: the info is a 2-byte output length, a length-prefixed label and
// an empty context. For "client in" and 32 it is 00 20, 0f, "tls13 client in", 00.
inline Bytes ExpandLabel(const Bytes& secret, std::string label, std::size_t length) {
  label = "tls13 " + label;
  Bytes info = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                static_cast<std::uint8_t>(label.size())};
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(0);
  return *orvane::crypto::HkdfExpand(orvane::crypto::HashAlg::kSha256, secret, info, length);
}

// A version 1 client Initial carrying `frames`, protected as RFC 9001 section 5 describes,
// with a 4-byte packet number and frames padded to at least 16 bytes.
inline Bytes ProtectInitial(const Bytes& dcid, std::uint32_t pn, Bytes frames) {
  namespace c = orvane::crypto;
  static const Bytes salt = *c::HexDecode("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  Bytes secret = ExpandLabel(c::HkdfExtract(c::HashAlg::kSha256, salt, dcid), "client in", 32);
  Bytes key = ExpandLabel(secret, "quic key", 16), iv = ExpandLabel(secret, "quic iv", 12),
        hp = ExpandLabel(secret, "quic hp", 16);
  while (frames.size() < 16) frames.push_back(0);
  // In 0xc3 the low two bits hold the packet number length minus one, so 3 stands for the 4 bytes
  // appended below.
  Bytes header = {0xc3, 0, 0, 0, 1, static_cast<std::uint8_t>(dcid.size())};
  header.insert(header.end(), dcid.begin(), dcid.end());
  // The length field covers the packet number, the frames and the 16-byte tag. It is written as a
  // 2-byte variable-length integer marked by 0x40, so it must stay below 16384; 16 bytes of frames
  // give 36, written 40 24.
  std::size_t length = 4 + frames.size() + 16;
  header.insert(header.end(), {0, 0, static_cast<std::uint8_t>(0x40 | (length >> 8)), static_cast<std::uint8_t>(length)});
  std::size_t pnOffset = header.size();
  for (int i = 3; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));
  Bytes nonce = iv;
  // The packet number is XORed into the right-hand end of the IV, its lowest byte into nonce[11].
  for (int i = 0; i < 4; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  // The header is the associated data in its unmasked form, so sealing has to come before the
  // masking below.
  Bytes sealed = *c::AeadSeal(c::AeadAlg::kAes128Gcm, key, nonce, header, frames);
  // The sample starts 4 bytes after the packet number's start. With a 4-byte number that is
  // exactly the start of the ciphertext.
  auto mask = *c::AesEncryptBlock(hp, c::ByteSpan(sealed).first(16));
  header[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) header[pnOffset + i] ^= mask[1 + i];
  header.insert(header.end(), sealed.begin(), sealed.end());
  return header;
}

// A CRYPTO frame with 8-byte variable-length offset and length.
inline Bytes CryptoFrame(std::uint64_t offset, const Bytes& data, std::uint64_t length = ~0ull) {
  if (length == ~0ull) length = data.size();
  Bytes f = {0x06};
  for (std::uint64_t v : {offset, length}) {
    // The two top bits mark an 8-byte integer, leaving 62 bits for the value: 4 becomes c0 00 00
    // 00 00 00 00 04.
    v |= 0xc000000000000000ull;
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

}  // namespace tessik::dispatcher::test
