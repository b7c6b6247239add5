// Vision framing and inner-traffic filter (see vision.h).
#include "tessik/proxy/vision/vision.h"

#include <algorithm>
#include <cstdio>

#include "crypto/random.h"
#include "tessik/common/log/logging.h"

namespace tessik::proxy::vision {

namespace {

constexpr std::string_view kCaller = "proxy/vision";

bool startsWith(std::span<const std::uint8_t> b, std::span<const std::uint8_t> prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

std::int32_t be16(std::span<const std::uint8_t> b, std::size_t at) { return (std::int32_t{b[at]} << 8) | b[at + 1]; }

}  // namespace

std::optional<std::string> Tls13CipherSuiteName(std::uint16_t code) {
  switch (code) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return std::nullopt;
  }
}

Testseed Testseed::From(const std::vector<std::uint32_t>& account) {
  Testseed t;
  if (account.size() >= 4) {
    t.s0 = account[0];
    t.s1 = account[1];
    t.s2 = account[2];
    t.s3 = account[3];
  }
  return t;
}

std::int32_t PaddingLength(std::int32_t contentLen, bool longPadding, const Testseed& seed) {
  std::int64_t p = 0;
  // RandomBelow aborts only if the system's random source fails, which the process cannot outlive.
  if (longPadding && contentLen < static_cast<std::int64_t>(seed.s0)) {
    p = static_cast<std::int64_t>(orvane::crypto::RandomBelow(seed.s1)) + seed.s2 - contentLen;
  } else {
    p = static_cast<std::int64_t>(orvane::crypto::RandomBelow(seed.s3));
  }
  // An account's seed can ask for less than nothing or more than a frame holds.
  std::int64_t room = std::max<std::int64_t>(0, kMaxFramePayload - contentLen);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(p, 0, room));
}

buf::Buffer ZeltPadding(buf::Buffer b, std::uint8_t command, std::optional<Uuid>& uuidOnce, bool longPadding,
                        const Testseed& seed, const session::Context* ctx) {
  std::span<const std::uint8_t> content;
  if (b.HasStorage()) content = b.Bytes();
  if (content.size() > static_cast<std::size_t>(kMaxFramePayload)) content = content.first(kMaxFramePayload);
  const auto c = static_cast<std::int32_t>(content.size());
  const std::int32_t p = PaddingLength(c, longPadding, seed);

  buf::Buffer out = buf::Buffer::New();
  if (uuidOnce) {
    out.Write(*uuidOnce);
    uuidOnce.reset();
  }
  const std::uint8_t head[5] = {command, static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c),
                                static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
  out.Write(head);
  out.Write(content);
  (void)out.Extend(p);  // zero-filled; always fits (21 + C + P <= 8192)
  b.Release();
  log::LogDebug(ctx, kCaller, {}, "ZeltPadding ", c, " ", p, " ", static_cast<int>(command));
  return out;
}

buf::Buffer ZeltUnpadding(buf::Buffer b, TrafficState& state, bool isUplink, const session::Context* ctx) {
  DirectionState& d = state.ForReader(isUplink);
  if (d.RemainingCommand == -1 && d.RemainingContent == -1 && d.RemainingPadding == -1) {
    if (b.Len() >= 21 && std::equal(state.UserUUID.begin(), state.UserUUID.end(), b.Bytes().begin())) {
      b.Advance(16);
      d.RemainingCommand = 5;
    } else {
      return b;
    }
  }
  buf::Buffer out = buf::Buffer::New();
  while (!b.IsEmpty()) {
    if (d.RemainingCommand > 0) {
      std::uint8_t v = *b.ReadByte();
      switch (d.RemainingCommand) {
        case 5: d.CurrentCommand = v; break;
        case 4: d.RemainingContent = std::int32_t{v} << 8; break;
        case 3: d.RemainingContent |= v; break;
        case 2: d.RemainingPadding = std::int32_t{v} << 8; break;
        case 1:
          d.RemainingPadding |= v;
          log::LogDebug(ctx, kCaller, {}, "Zelt Unpadding new block, content ", d.RemainingContent, " padding ",
                        d.RemainingPadding, " command ", d.CurrentCommand);
          break;
      }
      --d.RemainingCommand;
    } else if (d.RemainingContent > 0) {
      std::int32_t n = std::min(d.RemainingContent, b.Len());
      // out never outgrows b's own content, so the write always fits.
      out.Write(b.Bytes().first(static_cast<std::size_t>(n)));
      b.Advance(n);
      d.RemainingContent -= n;
    } else {
      std::int32_t n = std::min(std::max(d.RemainingPadding, 0), b.Len());
      b.Advance(n);
      d.RemainingPadding -= n;
    }
    if (d.RemainingCommand <= 0 && d.RemainingContent <= 0 && d.RemainingPadding <= 0) {
      if (d.CurrentCommand == kCommandContinue) {
        d.RemainingCommand = 5;
      } else {
        d.RemainingCommand = d.RemainingContent = d.RemainingPadding = -1;
        if (!b.IsEmpty()) out.Write(b.Bytes());
        break;
      }
    }
  }
  b.Release();
  return out;
}

void ZeltFilterTls(const buf::MultiBuffer& mb, TrafficState& st, const session::Context* ctx) {
  for (const buf::Buffer& b : mb) {
    if (!b.HasStorage()) continue;
    st.NumberOfPacketToFilter.fetch_sub(1);
    std::span<const std::uint8_t> bytes = b.Bytes();
    const auto len = static_cast<std::int32_t>(bytes.size());
    if (len >= 6) {
      if (startsWith(bytes, kTlsServerHandShakeStart) && bytes[5] == 2) {
        const std::int32_t remaining = be16(bytes, 3) + 5;
        st.RemainingServerHello = remaining;
        st.IsTLS12orAbove = true;
        st.IsTLS = true;
        // The suite follows the session id; a hello cut short before it names no suite.
        const std::size_t at = len >= 79 ? 44u + bytes[43] : 0;
        if (len >= 79 && remaining >= 79 && at + 2 <= bytes.size()) {
          st.Cipher = static_cast<std::uint16_t>(be16(bytes, at));
        } else {
          log::LogDebug(ctx, kCaller, {}, "ZeltFilterTls short server hello, tls 1.2 or older? ", len, " ", remaining);
        }
      } else if (startsWith(bytes, kTlsClientHandShakeStart) && bytes[5] == 1) {
        st.IsTLS = true;
        log::LogDebug(ctx, kCaller, {}, "ZeltFilterTls found tls client hello! ", mb.Len());
      }
    }
    std::int32_t remaining = st.RemainingServerHello.load();
    if (remaining > 0) {
      const auto window = bytes.first(static_cast<std::size_t>(std::min(remaining, len)));
      const bool found = std::search(window.begin(), window.end(), std::begin(kTls13SupportedVersions),
                                     std::end(kTls13SupportedVersions)) != window.end();
      remaining -= len;
      st.RemainingServerHello = remaining;
      if (found) {
        const std::uint16_t cipher = st.Cipher.load();
        auto name = Tls13CipherSuiteName(cipher);
        if (name && cipher != 0x1305) st.EnableZelt = true;
        std::string shown;
        if (name) {
          shown = *name;
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "%x", cipher);
          shown = std::string("Old cipher: ") + hex;
        }
        log::LogDebug(ctx, kCaller, {}, "ZeltFilterTls found tls 1.3! ", len, " ", shown);
        st.NumberOfPacketToFilter = 0;
        return;
      }
      if (remaining <= 0) {
        log::LogDebug(ctx, kCaller, {}, "ZeltFilterTls found tls 1.2! ", len);
        st.NumberOfPacketToFilter = 0;
        return;
      }
      log::LogDebug(ctx, kCaller, {}, "ZeltFilterTls inconclusive server hello ", len, " ", remaining);
    }
    if (st.NumberOfPacketToFilter.load() <= 0) {
      log::LogDebug(ctx, kCaller, {}, "ZeltFilterTls stop filtering", mb.Len());
    }
  }
}

bool IsCompleteRecord(const buf::MultiBuffer& mb) {
  // 0..2: the record type and version; 3..4: the length; then the body.
  int headerPos = 0;
  std::int32_t length = 0;
  std::int64_t bodyLeft = 0;
  for (const buf::Buffer& b : mb) {
    if (!b.HasStorage()) continue;
    for (std::uint8_t v : b.Bytes()) {
      if (bodyLeft > 0) {
        --bodyLeft;
        continue;
      }
      if (headerPos < 3) {
        if (v != kTlsApplicationDataStart[headerPos]) return false;
        ++headerPos;
      } else if (headerPos == 3) {
        length = std::int32_t{v} << 8;
        ++headerPos;
      } else {
        length |= v;
        if (length == 0) return false;
        bodyLeft = length;
        headerPos = 0;
      }
    }
  }
  return headerPos == 0 && bodyLeft == 0;
}

buf::MultiBuffer ReshapeMultiBuffer(buf::MultiBuffer mb, const session::Context* ctx) {
  bool needed = false;
  for (const buf::Buffer& b : mb)
    if (b.Len() >= kMaxFramePayload) needed = true;
  if (!needed) return mb;
  buf::MultiBuffer out;
  for (buf::Buffer& b : mb) {
    if (b.Len() < kMaxFramePayload) {
      out.PushBack(std::move(b));
      continue;
    }
    auto bytes = b.Bytes();
    auto it = std::find_end(bytes.begin(), bytes.end(), std::begin(kTlsApplicationDataStart),
                            std::end(kTlsApplicationDataStart));
    std::int32_t at = 4096;
    if (it != bytes.end()) {
      auto idx = static_cast<std::int32_t>(it - bytes.begin());
      if (idx >= 21 && idx <= kMaxFramePayload) at = idx;
    }
    buf::Buffer rest = buf::Buffer::FromBytes(bytes.subspan(static_cast<std::size_t>(at)));
    rest.UDP = b.UDP;
    (void)b.Resize(0, at);
    out.PushBack(std::move(b));
    out.PushBack(std::move(rest));
  }
  mb.Release();
  std::string lengths;
  for (const buf::Buffer& b : out) lengths += " " + std::to_string(b.Len());
  log::LogDebug(ctx, kCaller, {}, "ReshapeMultiBuffer", lengths);
  return out;
}

}  // namespace tessik::proxy::vision
