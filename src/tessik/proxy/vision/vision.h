// The Vision flow's framing and its watch on the inner traffic, as functions over buffers. The
// first packets of a tunnelled connection travel in padding frames (command, content, zero
// padding); the first inner packets tell whether the inner traffic is TLS 1.3, in which case both
// ends leave the outer TLS layer after the inner handshake (command 2) and copy raw.
//
//   TrafficState st(uuid);
//   std::optional<Uuid> once = uuid;                    // emptied by the first frame
//   Buffer f = ZeltPadding(std::move(b), kCommandContinue, once, /*longPadding=*/true, seed);
//   Buffer content = ZeltUnpadding(std::move(f), st, /*isUplink=*/false);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessik/common/buf/multi_buffer.h"
#include "tessik/common/session/session.h"

namespace tessik::proxy::vision {

using Uuid = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kCommandContinue = 0;
inline constexpr std::uint8_t kCommandEnd = 1;
inline constexpr std::uint8_t kCommandDirect = 2;

// The header is 21 bytes with the UUID and 5 without; a frame fills at most one buffer.
inline constexpr std::int32_t kMaxFramePayload = buf::kSize - 21;  // 8171

inline constexpr std::uint8_t kTlsClientHandShakeStart[] = {0x16, 0x03};
inline constexpr std::uint8_t kTlsServerHandShakeStart[] = {0x16, 0x03, 0x03};
inline constexpr std::uint8_t kTlsApplicationDataStart[] = {0x17, 0x03, 0x03};
inline constexpr std::uint8_t kTls13SupportedVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};

// The TLS 1.3 cipher suite's name, or none for a code outside the table.
std::optional<std::string> Tls13CipherSuiteName(std::uint16_t code);

// (s0, s1, s2, s3): long padding below s0 bytes of content draws s2 + [0, s1) bytes in all;
// otherwise [0, s3) bytes of padding.
struct Testseed {
  std::uint32_t s0 = 900, s1 = 500, s2 = 900, s3 = 256;
  // The account's values when it has at least four, the defaults otherwise.
  static Testseed From(const std::vector<std::uint32_t>& account);
};

// One direction's parse and switch state; written only by that direction's task.
struct DirectionState {
  bool WithinPaddingBuffers = true;
  bool ReaderDirectCopy = false;  // UplinkReaderDirectCopy (Inbound) / DownlinkReaderDirectCopy (Outbound)
  std::int32_t RemainingCommand = -1;
  std::int32_t RemainingContent = -1;
  std::int32_t RemainingPadding = -1;
  std::int32_t CurrentCommand = 0;
  bool IsPadding = true;
  bool WriterDirectCopy = false;  // DownlinkWriterDirectCopy (Inbound) / UplinkWriterDirectCopy (Outbound)
};

// One per tunnelled connection, shared by its two directions. The classification fields are
// written by both tasks, hence atomic; the order in which each sees the other's writes only picks
// one of two valid frame sequences.
struct TrafficState {
  explicit TrafficState(const Uuid& uuid) : UserUUID(uuid) {}

  const Uuid UserUUID;
  std::atomic<std::int32_t> NumberOfPacketToFilter{8};
  std::atomic<bool> EnableZelt{false};
  std::atomic<bool> IsTLS12orAbove{false};
  std::atomic<bool> IsTLS{false};
  std::atomic<std::uint16_t> Cipher{0};
  std::atomic<std::int32_t> RemainingServerHello{-1};
  DirectionState Inbound;   // the server's uplink reader and downlink writer
  DirectionState Outbound;  // the client's downlink reader and uplink writer

  // The record a reader (writer) of the given direction uses.
  DirectionState& ForReader(bool isUplink) { return isUplink ? Inbound : Outbound; }
  DirectionState& ForWriter(bool isUplink) { return isUplink ? Outbound : Inbound; }
};

// The padding length for content of `contentLen` bytes, within [0, kMaxFramePayload − contentLen].
std::int32_t PaddingLength(std::int32_t contentLen, bool longPadding, const Testseed& seed);

// One frame around b's content (an absent or empty b: no content), UUID first while `uuidOnce`
// holds one (then emptied). b is released. Content beyond kMaxFramePayload is cut (the callers
// reshape first, so that never happens on the flow's path).
buf::Buffer ZeltPadding(buf::Buffer b, std::uint8_t command, std::optional<Uuid>& uuidOnce, bool longPadding,
                        const Testseed& seed, const session::Context* ctx = nullptr);

// Consumes frame bytes and returns the content this buffer held; the parse position lives in
// the reader direction's state, so frames may span buffers. A buffer that does not open with the
// UUID in the initial state comes back unchanged.
buf::Buffer ZeltUnpadding(buf::Buffer b, TrafficState& state, bool isUplink,
                          const session::Context* ctx = nullptr);

// Watches the first inner packets for a TLS ClientHello / ServerHello and its version and suite.
void ZeltFilterTls(const buf::MultiBuffer& mb, TrafficState& state, const session::Context* ctx = nullptr);

// True when the content is a run of whole TLS application-data records and nothing else.
bool IsCompleteRecord(const buf::MultiBuffer& mb);

// Splits every buffer of kMaxFramePayload bytes or more in two, at its last application-data
// record start when that lies in [21, kMaxFramePayload], else at 4096.
buf::MultiBuffer ReshapeMultiBuffer(buf::MultiBuffer mb, const session::Context* ctx = nullptr);

}  // namespace tessik::proxy::vision
