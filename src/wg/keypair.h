// Transport data under one handshake's keys: counters, the sliding replay window, sealing and
// opening of data messages (plaintext padded to 16 bytes; an empty plaintext is a keep-alive).
//
//   Keypair kp(keys, now);
//   std::optional<Bytes> wire = kp.Seal(ipPacket, obf.h4);        // nullopt: counters spent
//   std::optional<Bytes> pt = kp.Open(hdr, wire);                   // nullopt: forged, replayed, too old
//
// A failed Open changes nothing: the counter is taken into the window only after the tag checks.
#pragma once

#include <optional>

#include "crypto/aead.h"
#include "wg/noise.h"

namespace orvane::wg {

// RFC 6479-style window of counters seen: a ring of 64-bit words, the newest word overwritten as
// the top moves on.
class ReplayWindow {
 public:
  static constexpr std::size_t kWords = 32;
  static constexpr std::uint64_t kSize = (kWords - 1) * 64;  // how far back a counter may lie
  bool Fresh(std::uint64_t counter) const;  // not seen and not too old
  void Mark(std::uint64_t counter);

 private:
  std::array<std::uint64_t, kWords> bits_{};
  std::uint64_t top_ = 0;
  bool any_ = false;
};

class Keypair {
 public:
  Keypair(const TransportKeys& keys, Clock::time_point created);
  std::optional<Bytes> Seal(ByteSpan plaintext, std::uint32_t type);
  std::optional<Bytes> Open(const TransportHeader& hdr, ByteSpan msg);

  std::uint32_t LocalIndex() const { return localIndex_; }
  std::uint32_t RemoteIndex() const { return remoteIndex_; }
  bool Initiator() const { return initiator_; }
  Clock::time_point Created() const { return created_; }
  std::uint64_t SendCounter() const { return sendCounter_; }

 private:
  crypto::Aead send_, recv_;
  std::uint32_t localIndex_, remoteIndex_;
  bool initiator_;
  Clock::time_point created_;
  std::uint64_t sendCounter_ = 0;
  ReplayWindow window_;
};

}  // namespace orvane::wg
