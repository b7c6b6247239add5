/*
 * Seals and opens tunnel data under one session's pair of keys. Seal numbers outgoing messages
 * from a counter that doubles as the nonce. Open asks the replay window about the incoming
 * counter, decrypts, then marks it, and Mark relies on Fresh having accepted that counter first.
 */
#include "wg/keypair.h"

#include <algorithm>
#include <cstring>

namespace orvane::wg {
namespace {

crypto::Aead MakeAead(const Key32& key) {
  return std::move(*crypto::Aead::Create(crypto::AeadAlg::kChaCha20Poly1305, key));
}

std::array<std::uint8_t, 12> NonceFor(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  PutLe64(&n[4], counter);
  return n;
}

}  // namespace

bool ReplayWindow::Fresh(std::uint64_t c) const {
  if (c >= kRejectAfterMessages) return false;
  if (!any_ || c > top_) return true;
  // With top 2000, counter 16 (distance 1984) is too old and 17 is still looked up. Holding one
  // ring word back keeps a live counter from sharing a word with the top's.
  if (top_ - c >= kSize) return false;
  return !(bits_[(c / 64) % kWords] >> (c % 64) & 1);
}

void ReplayWindow::Mark(std::uint64_t c) {
  if (!any_ || c > top_) {
    const std::uint64_t from = any_ ? top_ / 64 : c / 64;
    const std::uint64_t steps = std::min<std::uint64_t>(c / 64 - from, kWords);
    // Words entered by the jump are wiped before reuse: moving the top from 100 to 300 clears
    // words 2, 3 and 4.
    for (std::uint64_t i = 1; i <= steps; ++i) bits_[(from + i) % kWords] = 0;
    top_ = c;
    any_ = true;
  }
  bits_[(c / 64) % kWords] |= 1ull << (c % 64);
}

Keypair::Keypair(const TransportKeys& k, Clock::time_point created)
    : send_(MakeAead(k.send)),
      recv_(MakeAead(k.recv)),
      localIndex_(k.localIndex),
      remoteIndex_(k.remoteIndex),
      initiator_(k.initiator),
      created_(created) {}

std::optional<Bytes> Keypair::Seal(ByteSpan plaintext, std::uint32_t type) {
  if (sendCounter_ >= kRejectAfterMessages) return std::nullopt;
  // 20 bytes pad to 32; 0 stays 0.
  const std::size_t padded = (plaintext.size() + 15) / 16 * 16;
  Bytes out(kTransportHeaderSize + padded + crypto::kAeadTagSize, 0);
  PutLe32(&out[0], type);
  PutLe32(&out[4], remoteIndex_);
  PutLe64(&out[8], sendCounter_);
  if (!plaintext.empty()) std::memcpy(&out[kTransportHeaderSize], plaintext.data(), plaintext.size());
  std::span<std::uint8_t> body(out.data() + kTransportHeaderSize, padded + crypto::kAeadTagSize);
  if (!send_.Seal(NonceFor(sendCounter_), {}, body.first(padded), body)) return std::nullopt;
  ++sendCounter_;
  return out;
}

std::optional<Bytes> Keypair::Open(const TransportHeader& hdr, ByteSpan msg) {
  if (hdr.receiver != localIndex_ || msg.size() < kTransportMinSize) return std::nullopt;
  if (!window_.Fresh(hdr.counter)) return std::nullopt;
  Bytes out(msg.size() - kTransportMinSize);
  if (!recv_.Open(NonceFor(hdr.counter), {}, msg.subspan(kTransportHeaderSize), out)) return std::nullopt;
  // Marking before the tag check would let a forged high counter push the window past genuine
  // messages.
  window_.Mark(hdr.counter);
  return out;
}

}  // namespace orvane::wg
