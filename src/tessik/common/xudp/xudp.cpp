// XUDP frames and the global id (see xudp.h).
#include "tessik/common/xudp/xudp.h"

#include <mutex>

#include "crypto/blake3.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "tessik/common/buf/byte_io.h"
#include "tessik/common/env/env.h"
#include "tessik/common/log/logging.h"
#include "tessik/common/protocol/address_codec.h"

namespace tessik::xudp {

namespace {

constexpr std::string_view kCaller = "common/xudp";

bool showGlobalID() {
  auto v = env::Lookup(env::kXudpShow);
  if (!v) return false;
  std::string s = *v;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "true";
}

Key initialKey() {
  Key k{};
  orvane::crypto::Bytes r = orvane::crypto::RandomBytes(k.size());
  std::copy(r.begin(), r.end(), k.begin());
  if (auto v = env::Lookup(env::kXudpBaseKey)) {
    auto parsed = ParseBaseKey(*v);
    if (parsed.Ok()) {
      k = *parsed;
    } else {
      log::LogWarning(nullptr, kCaller, parsed.error(), "keeping a random key");
    }
  }
  return k;
}

}  // namespace

Result<Key> ParseBaseKey(std::string_view value) {
  auto decoded = orvane::crypto::Base64UrlDecode(value);
  if (!decoded || decoded->size() != 32) {
    std::size_t len = decoded ? decoded->size() : 0;
    return Error::New(env::kXudpBaseKey, ": invalid value (BaseKey must be 32 bytes) len ", len);
  }
  Key k{};
  std::copy(decoded->begin(), decoded->end(), k.begin());
  return k;
}

const Key& BaseKey() {
  static const Key key = initialKey();
  return key;
}

GlobalID GlobalIDFor(const Key& key, std::string_view source) {
  GlobalID id{};
  auto h = orvane::crypto::Blake3::Keyed(key);
  h->Update({reinterpret_cast<const std::uint8_t*>(source.data()), source.size()});
  h->Finalize(id);
  return id;
}

GlobalID GetGlobalID(const session::Context& ctx, bool cone) {
  GlobalID id{};
  if (!cone || !ctx.inbound || ctx.inbound->Source.network != net::Network::UDP) return id;
  const std::string& name = ctx.inbound->Name;
  if (name != "dokodemo-door" && name != "socks" && name != "shadowsocks" && name != "tun" && name != "wireguard")
    return id;
  const std::string source = ctx.inbound->Source.String();
  id = GlobalIDFor(BaseKey(), source);
  static const bool show = showGlobalID();
  if (show) {
    std::string bytes = "[";
    for (std::size_t i = 0; i < id.size(); ++i) bytes += (i ? " " : "") + std::to_string(id[i]);
    bytes += "]";
    log::LogInfo(&ctx, kCaller, {}, "XUDP inbound.Source.String(): ", source, "\tglobalID: ", bytes, "\n");
  }
  return id;
}

std::optional<buf::Buffer> EncodeFrame(const buf::Buffer& b, net::Destination& dest, const GlobalID& id) {
  if (!b.HasStorage() || b.IsEmpty() || b.Len() + kFrameOverhead > buf::kSize) return std::nullopt;
  std::vector<std::uint8_t> meta = {0, 0, 0, 0};  // length, then session id 0
  const auto& codec = protocol::VlessAddressCodec();
  if (dest.network != net::Network::Unknown) {
    meta.insert(meta.end(), {kStatusNew, kOptionData, kNetworkUDP});
    if (codec.WriteAddressPort(meta, dest.address, dest.port)) return std::nullopt;
    if (b.UDP) meta.insert(meta.end(), id.begin(), id.end());
    dest.network = net::Network::Unknown;
  } else {
    meta.insert(meta.end(), {kStatusKeep, kOptionData});
    if (b.UDP) {
      meta.push_back(kNetworkUDP);
      if (codec.WriteAddressPort(meta, b.UDP->address, b.UDP->port)) return std::nullopt;
    }
  }
  const std::size_t l = meta.size() - 2;
  meta[0] = static_cast<std::uint8_t>(l >> 8);
  meta[1] = static_cast<std::uint8_t>(l);
  const auto n = static_cast<std::uint32_t>(b.Len());
  meta.push_back(static_cast<std::uint8_t>(n >> 8));
  meta.push_back(static_cast<std::uint8_t>(n));
  buf::Buffer f = buf::Buffer::New();
  f.Write(meta);
  f.Write(b.Bytes());
  return f;
}

buf::awaitable<Error> PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer frames;
  for (const buf::Buffer& b : mb) {
    if (auto f = EncodeFrame(b, dest_, globalID_)) frames.PushBack(std::move(*f));
  }
  mb.Release();
  if (frames.NoBuffers()) co_return Error();
  co_return co_await writer_->WriteMultiBuffer(std::move(frames));
}

buf::awaitable<buf::ReadResult> PacketReader::ReadMultiBuffer() {
  for (;;) {
    buf::Buffer b = buf::Buffer::New();
    if (Error e = co_await buf::ReadFullFrom(b, *reader_, 2)) co_return buf::ReadResult{{}, e};
    const std::int32_t l = (std::int32_t{b.Bytes()[0]} << 8) | b.Bytes()[1];
    b.Clear();
    if (l < 4) co_return buf::ReadResult{{}, Error::Eof()};
    // A length field can name up to 65535 bytes, far more than a buffer holds.
    if (l > buf::kSize)
      co_return buf::ReadResult{{}, Error::New("xudp: metadata length ", l, " exceeds ", buf::kSize)};
    if (Error e = co_await buf::ReadFullFrom(b, *reader_, l)) co_return buf::ReadResult{{}, e};
    auto meta = b.Bytes();
    const std::uint8_t status = meta[2];
    const std::uint8_t option = meta[3];
    std::shared_ptr<const net::Destination> from;
    if (status == kStatusKeep) {
      if (l > 4 && meta[4] == kNetworkUDP) {
        auto d = protocol::VlessAddressCodec().ReadAddressPort(meta.subspan(5));
        if (!d.Ok()) co_return buf::ReadResult{{}, Error::New("xudp: bad source address").Base(d.error())};
        from = std::make_shared<const net::Destination>(net::UDPDestination(d->address, d->port));
      }
    } else if (status != kStatusKeepAlive) {
      co_return buf::ReadResult{{}, Error::Eof()};
    }
    b.Clear();
    if (option != kOptionData) continue;
    if (Error e = co_await buf::ReadFullFrom(b, *reader_, 2)) co_return buf::ReadResult{{}, e};
    const std::int32_t n = (std::int32_t{b.Bytes()[0]} << 8) | b.Bytes()[1];
    b.Clear();
    if (n > buf::kSize) co_return buf::ReadResult{{}, Error::New("xudp: data length ", n, " exceeds ", buf::kSize)};
    if (n == 0) continue;
    if (Error e = co_await buf::ReadFullFrom(b, *reader_, n)) co_return buf::ReadResult{{}, e};
    if (status != kStatusKeep) continue;
    b.UDP = std::move(from);
    co_return buf::ReadResult{buf::MultiBuffer(std::move(b)), Error()};
  }
}

}  // namespace tessik::xudp
