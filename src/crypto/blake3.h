// BLAKE3 of our own (from the BLAKE3 paper): plain and keyed hashing with output of any length.
//
//   Bytes d  = Blake3Hash(data);                          // 32 bytes
//   Bytes id = Blake3Hash(data, 8);                       // any length, including > 32 (XOF)
//   std::optional<Bytes> mac = Blake3Keyed(key32, data, 8);   // nullopt unless the key has 32 bytes
//   Blake3 h;  /  auto h = Blake3::Keyed(key32);           // incremental
//   h.Update(a); h.Update(b); h.Finalize(out);            // Finalize leaves h usable (more Update ok)
#pragma once

#include <optional>

#include "crypto/bytes.h"

namespace orvane::crypto {

class Blake3 {
 public:
  Blake3();
  static std::optional<Blake3> Keyed(ByteSpan key);

  void Update(ByteSpan data);
  void Finalize(std::span<std::uint8_t> out) const;
  Bytes Finalize(std::size_t outLen = 32) const;

 private:
  struct ChunkState {
    std::uint32_t cv[8];
    std::uint64_t chunkCounter;
    std::uint8_t block[64];
    std::uint8_t blockLen;
    std::uint8_t blocksCompressed;
    std::uint32_t flags;
    std::size_t Len() const { return 64 * std::size_t{blocksCompressed} + blockLen; }
  };

  Blake3(const std::uint32_t key[8], std::uint32_t flags);
  static ChunkState newChunk(const std::uint32_t key[8], std::uint64_t counter, std::uint32_t flags);
  void addChunkCv(std::uint32_t cv[8], std::uint64_t totalChunks);

  std::uint32_t key_[8];
  std::uint32_t flags_;
  ChunkState chunk_;
  // One entry per level of the chunk tree; 54 levels cover 2^64 bytes.
  std::uint32_t cvStack_[54][8];
  std::uint8_t cvStackLen_ = 0;
};

Bytes Blake3Hash(ByteSpan data, std::size_t outLen = 32);
std::optional<Bytes> Blake3Keyed(ByteSpan key, ByteSpan data, std::size_t outLen = 32);

}  // namespace orvane::crypto
