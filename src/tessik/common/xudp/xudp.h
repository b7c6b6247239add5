// XUDP: a UDP flow carried over one tunnel connection as frames of the multiplexing protocol
// with a single session (id 0). The first frame names the flow's target; any frame may name the
// datagram's own peer, so one connection serves a full-cone association. The 8-byte global id
// lets the server keep one outgoing socket per local UDP endpoint across connections.
//
//   xudp::PacketWriter w(bodyWriter, target, xudp::GetGlobalID(ctx, cone));
//   xudp::PacketReader r(byteReader);     // yields one datagram per buffer, marked with its peer
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tessik/common/buf/io.h"
#include "tessik/common/errors/result.h"
#include "tessik/common/net/byte_stream.h"
#include "tessik/common/session/session.h"

namespace tessik::xudp {

using GlobalID = std::array<std::uint8_t, 8>;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kStatusNew = 1;
inline constexpr std::uint8_t kStatusKeep = 2;
inline constexpr std::uint8_t kStatusEnd = 3;
inline constexpr std::uint8_t kStatusKeepAlive = 4;
inline constexpr std::uint8_t kOptionData = 1;
inline constexpr std::uint8_t kNetworkUDP = 2;
// A datagram whose length plus this exceeds one buffer is dropped by the writer.
inline constexpr std::int32_t kFrameOverhead = 666;

// The key text of "tessik.xudp.basekey": unpadded base64url of exactly 32 bytes. The error names
// the decoded length only; the value is a secret and never appears in a message.
Result<Key> ParseBaseKey(std::string_view value);
// The process's key: random, replaced by a valid "tessik.xudp.basekey" on first use. The core
// calls it before it starts, so every global id of the process uses the same key.
const Key& BaseKey();
// First 8 bytes of BLAKE3 keyed by `key` over the source's text.
GlobalID GlobalIDFor(const Key& key, std::string_view source);
// Zeros unless cone is on and the session came from a UDP source of a full-cone inbound.
GlobalID GetGlobalID(const session::Context& ctx, bool cone);

class PacketWriter final : public buf::Writer {
 public:
  PacketWriter(std::shared_ptr<buf::Writer> writer, net::Destination dest, GlobalID id)
      : writer_(std::move(writer)), dest_(std::move(dest)), globalID_(id) {}
  buf::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<buf::Writer> writer_;
  net::Destination dest_;  // network cleared once the status-1 frame is out
  GlobalID globalID_;
};

// One frame for payload b (see PacketWriter); none when the datagram is empty or too long.
// `dest` loses its network when the status-1 frame was built.
std::optional<buf::Buffer> EncodeFrame(const buf::Buffer& b, net::Destination& dest, const GlobalID& id);

class PacketReader final : public buf::Reader {
 public:
  explicit PacketReader(std::shared_ptr<net::ByteReader> reader) : reader_(std::move(reader)) {}
  buf::awaitable<buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<net::ByteReader> reader_;
};

}  // namespace tessik::xudp
