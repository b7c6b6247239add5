// The VLESS wire format on the client side: user ids, the add-ons message (two protobuf fields,
// encoded by hand), the request and response headers, and the plain-UDP body framing. The header
// functions over byte spans are pure; the awaitable ones only move bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessik/common/buf/io.h"
#include "tessik/common/errors/result.h"
#include "tessik/common/net/byte_stream.h"
#include "tessik/common/protocol/headers.h"
#include "tessik/common/protocol/user.h"
#include "tessik/core/config/proxy_settings.h"

namespace tessik::proxy::vless {

using ID = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kVisionFlow = "zelt-mork-vision";
// The Vision flow that also carries UDP to port 443; on the wire it names kVisionFlow.
inline constexpr std::string_view kVisionUdp443Flow = "zelt-mork-vision-udp443";
inline constexpr std::uint8_t kVersion = 0;
// The port the multiplexing command names for a UDP flow carried as XUDP frames.
inline constexpr net::Port kXudpPort = 666;
inline constexpr std::uint8_t kCommandReverse = 4;

// 32–36 characters: five hexadecimal groups (8-4-4-4-12), each optionally after one "-", the
// rest ignored. 1–30 characters: the name-based UUID of the text. Else "invalid UUID: " + text.
Result<ID> ParseUUID(std::string_view text);
std::string UUIDString(const ID& id);

class MemoryAccount final : public protocol::Account {
 public:
  ID id{};
  std::string Flow;
  std::string Encryption;
  std::string XorMode;
  std::uint32_t Seconds = 0;
  std::string Padding;
  std::string Reverse;
  std::uint32_t Testpre = 0;
  std::vector<std::uint32_t> Testseed;

  // Equal ids make equal accounts.
  bool Equals(const protocol::Account& other) const override;
};

// The runtime user of a configured VLESS user; "failed to parse ID" when its id is no UUID.
Result<std::shared_ptr<const protocol::MemoryUser>> NewMemoryUser(const config::User<config::VlessAccount>& user);

struct Addons {
  std::string Flow;               // field 1
  std::vector<std::uint8_t> Seed;  // field 2; the client never sets it
};

// The protobuf encoding (fields in number order, empty fields left out).
std::vector<std::uint8_t> MarshalAddons(const Addons& a);
// Fields 1 and 2 as length-delimited values; other fields skipped by wire type.
Result<Addons> UnmarshalAddons(std::span<const std::uint8_t> in);

// The add-ons part of a request header: a length byte and the bytes, which are written only for
// exactly the Vision flow (any other flow gives the single byte 0).
Error EncodeHeaderAddons(std::vector<std::uint8_t>& out, const Addons& addons);

// The whole request header appended to out.
Error EncodeRequestHeaderBytes(std::vector<std::uint8_t>& out, const protocol::RequestHeader& header,
                               const Addons& addons);
// The request header in one buffer and one write.
buf::awaitable<Error> EncodeRequestHeader(buf::Writer& writer, const protocol::RequestHeader& header,
                                          const Addons& addons);

struct ResponseHeader {
  Addons addons;
  std::size_t length = 0;  // bytes the header took
};
// The response header at the start of in: UnexpectedEof when it is cut short (read more and
// retry); the version must equal the request's.
Result<ResponseHeader> ParseResponseHeader(std::span<const std::uint8_t> in, std::uint8_t expectedVersion);
// Reads exactly the response header from the stream, nothing after it.
buf::awaitable<Result<Addons>> DecodeResponseHeader(net::ByteReader& reader, const protocol::RequestHeader& header);

// Plain UDP body, client to server: each datagram as a 2-byte length and its bytes. Datagrams
// that are empty or longer than 8190 bytes are dropped.
class MultiLengthPacketWriter final : public buf::Writer {
 public:
  explicit MultiLengthPacketWriter(std::shared_ptr<buf::Writer> writer) : writer_(std::move(writer)) {}
  buf::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<buf::Writer> writer_;
};

// Plain UDP body, server to client: one datagram per read, in buffers of at most 8192 bytes.
class LengthPacketReader final : public buf::Reader {
 public:
  explicit LengthPacketReader(std::shared_ptr<net::ByteReader> reader) : reader_(std::move(reader)) {}
  buf::awaitable<buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<net::ByteReader> reader_;
};

}  // namespace tessik::proxy::vless
