// The Vision flow's server side (see vision_server.h).
#include "vision_server.h"

#include <algorithm>
#include <cstring>

#include "crypto/random.h"

namespace devstack {
namespace {

constexpr std::size_t kBufferSize = 8192;                  // one buffer of the client's core
constexpr std::size_t kMaxFramePayload = kBufferSize - 21;  // content + padding of one frame
constexpr std::uint8_t kAppData[] = {0x17, 0x03, 0x03};
constexpr std::uint8_t kTls13Version[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};

bool startsWith(std::span<const std::uint8_t> b, std::span<const std::uint8_t> prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// The client's core reads into 8 KiB buffers and watches each one; the server watches the same
// amounts, so a hello is seen whole when the client would see it whole.
template <typename F>
void eachBuffer(std::span<const std::uint8_t> b, F f) {
  for (std::size_t at = 0; at < b.size(); at += kBufferSize) f(b.subspan(at, std::min(kBufferSize, b.size() - at)));
}

// Pieces short enough to frame: a buffer of kMaxFramePayload bytes or more is cut at its last
// application-data record start when that lies in [21, kMaxFramePayload], else at 4096.
std::vector<std::span<const std::uint8_t>> reshape(std::span<const std::uint8_t> d) {
  std::vector<std::span<const std::uint8_t>> out;
  eachBuffer(d, [&](std::span<const std::uint8_t> b) {
    if (b.size() < kMaxFramePayload) {
      out.push_back(b);
      return;
    }
    std::size_t cut = 4096;
    for (std::size_t at = b.size() - sizeof(kAppData);; --at) {
      if (startsWith(b.subspan(at), kAppData)) {
        if (at >= 21 && at <= kMaxFramePayload) cut = at;
        break;
      }
      if (at == 0) break;
    }
    out.push_back(b.first(cut));
    out.push_back(b.subspan(cut));
  });
  return out;
}

std::size_t paddingLength(std::size_t contentLen, bool longPadding) {
  std::size_t p = longPadding && contentLen < 900 ? orvane::crypto::RandomBelow(500) + 900 - contentLen
                                                  : orvane::crypto::RandomBelow(256);
  return std::min(p, kMaxFramePayload - contentLen);
}

}  // namespace

void VisionFilter::See(std::span<const std::uint8_t> b) {
  std::lock_guard lock(mu_);
  if (left_ <= 0) return;
  --left_;
  if (b.size() >= 6) {
    if (b[0] == 0x16 && b[1] == 0x03 && b[2] == 0x03 && b[5] == 2) {
      remainingServerHello_ = (std::int64_t(b[3]) << 8 | b[4]) + 5;
      tls12_ = tls_ = true;
      // The suite follows the session id, whose length byte is checked against what is there.
      if (b.size() >= 79 && remainingServerHello_ >= 79 && 44u + b[43] + 2 <= b.size())
        cipher_ = static_cast<std::uint16_t>(b[44 + b[43]] << 8 | b[45 + b[43]]);
    } else if (b[0] == 0x16 && b[1] == 0x03 && b[5] == 1) {
      tls_ = true;
    }
  }
  if (remainingServerHello_ > 0) {
    auto look = b.first(static_cast<std::size_t>(std::min<std::int64_t>(remainingServerHello_, b.size())));
    bool tls13 = std::search(look.begin(), look.end(), std::begin(kTls13Version), std::end(kTls13Version)) != look.end();
    remainingServerHello_ -= static_cast<std::int64_t>(b.size());
    if (tls13) {
      direct_ = cipher_ >= 0x1301 && cipher_ <= 0x1304;  // not CCM-8 (0x1305), nor an unknown code
      left_ = 0;
    } else if (remainingServerHello_ <= 0) {
      left_ = 0;  // TLS 1.2 or older
    }
  }
}

bool VisionFilter::watching() const { return left() > 0; }
int VisionFilter::left() const {
  std::lock_guard lock(mu_);
  return left_;
}
bool VisionFilter::isTls() const {
  std::lock_guard lock(mu_);
  return tls_;
}
bool VisionFilter::isTls12OrAbove() const {
  std::lock_guard lock(mu_);
  return tls12_;
}
bool VisionFilter::directAllowed() const {
  std::lock_guard lock(mu_);
  return direct_;
}

bool WholeAppDataRecords(std::span<const std::uint8_t> b) {
  while (!b.empty()) {
    if (b.size() < 5 || !startsWith(b, kAppData)) return false;
    std::size_t len = std::size_t(b[3]) << 8 | b[4];
    if (len == 0 || b.size() < 5 + len) return false;
    b = b.subspan(5 + len);
  }
  return true;
}

std::optional<std::size_t> WholeRecordsPrefix(std::span<const std::uint8_t> b) {
  constexpr std::size_t kMaxRecord = (1u << 14) + 2048;
  std::size_t at = 0;
  while (b.size() - at >= 5) {
    const std::uint8_t type = b[at];
    const std::size_t len = std::size_t(b[at + 3]) << 8 | b[at + 4];
    if (type < 20 || type > 23 || b[at + 1] != 3 || len > kMaxRecord) {
      if (at == 0) return std::nullopt;
      break;
    }
    if (b.size() - at < 5 + len) break;
    at += 5 + len;
  }
  if (at == 0 && !b.empty() && (b[0] < 20 || b[0] > 23 || (b.size() > 1 && b[1] != 3))) return std::nullopt;
  return at;
}

VisionServerStream::VisionServerStream(ByteStream& inner, const std::array<std::uint8_t, 16>& user,
                                       std::vector<std::uint8_t> early, std::shared_ptr<VisionCounters> counters)
    : inner_(inner), user_(user), counters_(std::move(counters)), early_(std::move(early)) {
  if (counters_) ++counters_->connections;
}

void VisionServerStream::unpad(std::span<const std::uint8_t> in) {
  std::size_t i = 0;
  if (!uuidSeen_) {
    while (head_.size() < 16 && i < in.size()) head_.push_back(in[i++]);
    if (head_.size() < 16) return;
    if (!std::equal(head_.begin(), head_.end(), user_.begin())) {
      // Not framed after all: everything is content.
      unframing_ = false;
      pending_.insert(pending_.end(), head_.begin(), head_.end());
      pending_.insert(pending_.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.end());
      head_.clear();
      return;
    }
    uuidSeen_ = true;
    head_.clear();
  }
  while (i < in.size()) {
    if (command_ < 0) {
      head_.push_back(in[i++]);
      if (head_.size() == 5) {
        command_ = head_[0];
        content_ = std::size_t(head_[1]) << 8 | head_[2];
        padding_ = std::size_t(head_[3]) << 8 | head_[4];
        head_.clear();
      }
    } else if (content_ > 0) {
      std::size_t take = std::min(content_, in.size() - i);
      pending_.insert(pending_.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                      in.begin() + static_cast<std::ptrdiff_t>(i + take));
      content_ -= take;
      i += take;
    } else {
      std::size_t skip = std::min(padding_, in.size() - i);
      padding_ -= skip;
      i += skip;
    }
    if (command_ >= 0 && content_ == 0 && padding_ == 0) {
      if (command_ == 0) {
        command_ = -1;
        continue;
      }
      // The last frame: what follows is unframed.
      unframing_ = false;
      pending_.insert(pending_.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.end());
      return;
    }
  }
}

long VisionServerStream::Read(std::uint8_t* out, std::size_t n) {
  for (;;) {
    if (pendingPos_ < pending_.size()) {
      std::size_t take = std::min(n, pending_.size() - pendingPos_);
      std::memcpy(out, pending_.data() + pendingPos_, take);
      pendingPos_ += take;
      if (pendingPos_ == pending_.size()) {
        pending_.clear();
        pendingPos_ = 0;
      }
      return static_cast<long>(take);
    }
    if (readsRaw_) {
      long r = inner_.Read(out, n);
      if (r > 0 && counters_) counters_->rawUplinkBytes += r;
      return r;
    }
    if (!unframing_ && early_.empty()) {
      // Padding ended inside the layer (command 1): the client's bytes come as they are.
      long r = inner_.Read(out, n);
      if (r > 0 && filter_.watching()) {
        eachBuffer(std::span<const std::uint8_t>(out, static_cast<std::size_t>(r)), [&](auto b) { filter_.See(b); });
      }
      return r;
    }
    std::vector<std::uint8_t> got;
    if (!early_.empty()) {
      got.swap(early_);
    } else {
      got.resize(16384);
      long r = inner_.Read(got.data(), got.size());
      if (r <= 0) return r;
      got.resize(static_cast<std::size_t>(r));
    }
    const std::size_t before = pending_.size();
    const bool wasUnframing = unframing_;
    if (unframing_) {
      unpad(got);
    } else {
      pending_.insert(pending_.end(), got.begin(), got.end());
    }
    if (filter_.watching()) eachBuffer(std::span(pending_).subspan(before), [&](auto b) { filter_.See(b); });
    if (wasUnframing && !unframing_ && command_ > 0) {
      if (command_ == 2) {
        // Inner records the client sent after its command 2 may already sit in the layer.
        std::vector<std::uint8_t> rest = inner_.LeaveReads();
        if (counters_) {
          ++counters_->uplinkDirect;
          counters_->rawUplinkBytes += static_cast<long long>(rest.size());
        }
        pending_.insert(pending_.end(), rest.begin(), rest.end());
        readsRaw_ = true;
      } else if (command_ == 1) {
        if (counters_) ++counters_->uplinkEnded;
        inner_.ReadsStayInLayer();
      } else {
        return -1;  // no such command
      }
    }
  }
}

std::vector<std::uint8_t> VisionServerStream::frame(std::span<const std::uint8_t> content, std::uint8_t command,
                                                    bool longPadding) {
  std::vector<std::uint8_t> f;
  if (!uuidSent_) {
    f.insert(f.end(), user_.begin(), user_.end());
    uuidSent_ = true;
  }
  const std::size_t p = paddingLength(content.size(), longPadding);
  f.insert(f.end(), {command, static_cast<std::uint8_t>(content.size() >> 8), static_cast<std::uint8_t>(content.size()),
                     static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)});
  f.insert(f.end(), content.begin(), content.end());
  f.resize(f.size() + p, 0);
  return f;
}

bool VisionServerStream::WriteAll(const std::uint8_t* data, std::size_t n) {
  std::span<const std::uint8_t> d(data, n);
  if (writesRaw_) {
    if (counters_) counters_->rawDownlinkBytes += static_cast<long long>(n);
    return inner_.WriteAll(data, n);
  }
  if (filter_.watching()) eachBuffer(d, [&](auto b) { filter_.See(b); });
  if (!padding_w_ || n == 0) return inner_.WriteAll(data, n);
  if (!filter_.isTls() && unfinished_.empty()) return writePadded(d);

  // TLS traffic: send the whole records there are and keep the start of an unfinished one, so
  // that the write that may end padding is one of whole records.
  unfinished_.insert(unfinished_.end(), d.begin(), d.end());
  std::size_t whole = WholeRecordsPrefix(unfinished_).value_or(unfinished_.size());  // not records: all
  if (whole == 0) return true;
  std::vector<std::uint8_t> now(unfinished_.begin(), unfinished_.begin() + static_cast<std::ptrdiff_t>(whole));
  unfinished_.erase(unfinished_.begin(), unfinished_.begin() + static_cast<std::ptrdiff_t>(whole));
  if (!writePadded(now)) return false;
  if (unfinished_.empty() || padding_w_) return true;
  // Padding has ended: the rest goes the way the stream now takes (raw, or inside the layer).
  std::vector<std::uint8_t> rest;
  rest.swap(unfinished_);
  if (writesRaw_ && counters_) counters_->rawDownlinkBytes += static_cast<long long>(rest.size());
  return inner_.WriteAll(rest.data(), rest.size());
}

void VisionServerStream::CloseWrite() {
  if (!unfinished_.empty()) {
    std::vector<std::uint8_t> rest;
    rest.swap(unfinished_);
    if (writesRaw_ && counters_) counters_->rawDownlinkBytes += static_cast<long long>(rest.size());
    if (!(padding_w_ ? writePadded(rest) : inner_.WriteAll(rest.data(), rest.size()))) return;
  }
  inner_.CloseWrite();
}

bool VisionServerStream::writePadded(std::span<const std::uint8_t> d) {
  const bool complete = WholeAppDataRecords(d);
  const bool direct = filter_.directAllowed();
  const auto pieces = reshape(d);
  bool longPadding = filter_.isTls(), unframedRest = false, switchAfter = false;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto b = pieces[i];
    const bool last = i + 1 == pieces.size();
    std::vector<std::uint8_t> f;
    if (unframedRest) {
      out.insert(out.end(), b.begin(), b.end());
      continue;
    }
    if (filter_.isTls() && complete && startsWith(b, kAppData)) {
      // The first write of whole records ends padding: raw from the next write on when allowed.
      switchAfter = direct;
      f = frame(b, last ? (direct ? 2 : 1) : 0, true);
      padding_w_ = false;
      longPadding = false;
    } else if (!filter_.isTls12OrAbove() && filter_.left() <= 1) {
      padding_w_ = false;
      unframedRest = true;
      f = frame(b, 1, longPadding);
    } else {
      f = frame(b, last && !padding_w_ ? (direct ? 2 : 1) : 0, longPadding);
    }
    out.insert(out.end(), f.begin(), f.end());
  }
  if (!inner_.WriteAll(out.data(), out.size())) return false;
  if (switchAfter) {
    inner_.LeaveWrites();
    writesRaw_ = true;
    if (counters_) ++counters_->downlinkDirect;
  } else if (!padding_w_ && counters_) {
    ++counters_->downlinkEnded;
  }
  return true;
}

}  // namespace devstack
