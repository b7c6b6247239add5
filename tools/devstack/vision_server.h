// The server side of the Vision flow for the tunnel servers: the client's first packets arrive in
// padding frames (UUID once, command, content length, padding length, content, zero padding) and
// the server frames its own first packets the same way. Both ends watch the inner traffic; when it
// is TLS 1.3 with a suite other than CCM-8, each direction ends its padding with command 2 at its
// first write of whole application-data records and from then on the inner records travel on the
// socket under the tunnel's TLS layer, unencrypted a second time. Any other traffic ends padding
// with command 1 and stays inside the layer. An origin that streams rarely hands over whole
// records in one read, so while padding lasts on TLS traffic the server sends on whole records
// only and keeps the start of an unfinished one until the rest of it has come.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "byte_stream.h"

namespace devstack {

inline constexpr const char* kVisionFlow = "zelt-mork-vision";

// What the tunnel servers saw of the flow, for tests and the control endpoint.
struct VisionCounters {
  std::atomic<long long> connections{0};     // requests that asked for the flow
  std::atomic<long long> uplinkDirect{0};    // clients that sent command 2 (their bytes then came raw)
  std::atomic<long long> downlinkDirect{0};  // connections whose downlink the server sent raw
  std::atomic<long long> uplinkEnded{0};     // clients that ended padding with command 1
  std::atomic<long long> downlinkEnded{0};   // downlinks that ended padding with command 1
  std::atomic<long long> rawUplinkBytes{0};  // inner bytes read from the socket under the layer
  std::atomic<long long> rawDownlinkBytes{0};
};

// What both directions of one connection learn from the inner traffic.
class VisionFilter {
 public:
  // Looks at one packet (at most one 8 KiB buffer's worth), while packets are still watched.
  void See(std::span<const std::uint8_t> b);
  bool watching() const;
  int left() const;
  bool isTls() const;
  bool isTls12OrAbove() const;
  bool directAllowed() const;  // TLS 1.3 with a suite the flow copies raw

 private:
  mutable std::mutex mu_;
  int left_ = 8;
  bool tls_ = false, tls12_ = false, direct_ = false;
  std::uint16_t cipher_ = 0;
  std::int64_t remainingServerHello_ = -1;
};

// True when the bytes are a run of whole TLS application-data records (17 03 03, length > 0).
bool WholeAppDataRecords(std::span<const std::uint8_t> b);

// How many leading bytes of b are whole TLS records; nullopt when b does not start with record
// headers (a content type other than 20-23, a version other than 3.x, a length over 2^14 + 2048).
std::optional<std::size_t> WholeRecordsPrefix(std::span<const std::uint8_t> b);

// The decrypted stream of one VLESS connection whose request asked for the flow. Read gives the
// client's bytes without their frames, WriteAll frames what the server sends while padding
// lasts; each leaves the layer of `inner` after command 2. `early` holds bytes the request
// parser read past the header (the start of the first frame).
class VisionServerStream final : public ByteStream {
 public:
  VisionServerStream(ByteStream& inner, const std::array<std::uint8_t, 16>& user, std::vector<std::uint8_t> early,
                     std::shared_ptr<VisionCounters> counters);
  long Read(std::uint8_t* out, std::size_t n) override;
  bool WriteAll(const std::uint8_t* data, std::size_t n) override;
  // Sends what is still kept of an unfinished record first.
  void CloseWrite() override;
  void Close() override { inner_.Close(); }

 private:
  // Appends the content of framed bytes to pending_; stops framing after a final command.
  void unpad(std::span<const std::uint8_t> in);
  // One write while padding lasts: framed, ending padding where the flow says so.
  bool writePadded(std::span<const std::uint8_t> d);
  std::vector<std::uint8_t> frame(std::span<const std::uint8_t> content, std::uint8_t command, bool longPadding);

  ByteStream& inner_;
  const std::array<std::uint8_t, 16> user_;
  std::shared_ptr<VisionCounters> counters_;
  VisionFilter filter_;

  // Reading side (the reading thread's own).
  std::vector<std::uint8_t> early_, pending_;
  std::size_t pendingPos_ = 0;
  bool unframing_ = true, uuidSeen_ = false, readsRaw_ = false;
  std::vector<std::uint8_t> head_;  // a frame header being collected
  std::size_t content_ = 0, padding_ = 0;
  int command_ = -1;  // the current frame's command once its header is in

  // Writing side (the writing thread's own).
  bool padding_w_ = true, writesRaw_ = false, uuidSent_ = false;
  std::vector<std::uint8_t> unfinished_;  // the start of a record not yet sent whole
};

}  // namespace devstack
