// VLESS wire format (see encoding.h).
#include "tessik/proxy/vless/encoding.h"

#include "crypto/sha.h"
#include "tessik/common/errors/panic.h"
#include "tessik/common/protocol/address_codec.h"

namespace tessik::proxy::vless {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void putVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

bool getVarint(std::span<const std::uint8_t> in, std::size_t& pos, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return false;
    std::uint8_t b = in[pos++];
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

void putBytesField(std::vector<std::uint8_t>& out, std::uint8_t field, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  out.push_back(static_cast<std::uint8_t>(field << 3 | 2));
  putVarint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const MemoryAccount* accountOf(const protocol::RequestHeader& h) {
  return h.User ? dynamic_cast<const MemoryAccount*>(h.User->account.get()) : nullptr;
}

}  // namespace

Result<ID> ParseUUID(std::string_view text) {
  ID id{};
  if (text.size() >= 32 && text.size() <= 36) {
    static constexpr int kGroups[5] = {8, 4, 4, 4, 12};
    std::size_t pos = 0, out = 0;
    for (int g : kGroups) {
      if (pos < text.size() && text[pos] == '-') ++pos;
      if (text.size() - pos < static_cast<std::size_t>(g)) return Error::New("invalid UUID: ", text);
      for (int i = 0; i < g; i += 2) {
        int hi = hexVal(text[pos + i]), lo = hexVal(text[pos + i + 1]);
        if (hi < 0 || lo < 0) return Error::New("invalid UUID: ", text);
        id[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
      }
      pos += static_cast<std::size_t>(g);
    }
    return id;
  }
  if (text.empty() || text.size() > 30) return Error::New("invalid UUID: ", text);
  std::vector<std::uint8_t> input(16, 0);
  input.insert(input.end(), text.begin(), text.end());
  auto digest = orvane::crypto::Sha1(input);
  std::copy(digest.begin(), digest.begin() + 16, id.begin());
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x50);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string UUIDString(const ID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 15];
  }
  return out;
}

bool MemoryAccount::Equals(const protocol::Account& other) const {
  auto* o = dynamic_cast<const MemoryAccount*>(&other);
  return o && o->id == id;
}

Result<std::shared_ptr<const protocol::MemoryUser>> NewMemoryUser(const config::User<config::VlessAccount>& user) {
  auto id = ParseUUID(user.account.Id);
  if (!id.Ok()) return Error::New("failed to parse ID").Base(id.error());
  auto a = std::make_shared<MemoryAccount>();
  a->id = *id;
  a->Flow = user.account.Flow;
  a->Encryption = user.account.Encryption;
  a->XorMode = user.account.XorMode;
  a->Seconds = user.account.Seconds;
  a->Padding = user.account.Padding;
  a->Reverse = user.account.Reverse;
  a->Testpre = user.account.Testpre;
  a->Testseed = user.account.Testseed;
  auto u = std::make_shared<protocol::MemoryUser>();
  u->account = std::move(a);
  u->email = user.Email;
  u->level = user.Level;
  return std::shared_ptr<const protocol::MemoryUser>(std::move(u));
}

std::vector<std::uint8_t> MarshalAddons(const Addons& a) {
  std::vector<std::uint8_t> out;
  putBytesField(out, 1, asBytes(a.Flow));
  putBytesField(out, 2, a.Seed);
  return out;
}

Result<Addons> UnmarshalAddons(std::span<const std::uint8_t> in) {
  Addons a;
  std::size_t pos = 0;
  // A known field number with another wire type is skipped, as unknown fields are.
  auto bad = [] { return Error::New("invalid protobuf message"); };
  while (pos < in.size()) {
    std::uint64_t key = 0, v = 0;
    if (!getVarint(in, pos, key) || (key >> 3) == 0) return bad();
    switch (key & 7) {
      case 0:
        if (!getVarint(in, pos, v)) return bad();
        break;
      case 1:
        if (in.size() - pos < 8) return bad();
        pos += 8;
        break;
      case 2: {
        if (!getVarint(in, pos, v) || v > in.size() - pos) return bad();
        auto bytes = in.subspan(pos, static_cast<std::size_t>(v));
        if ((key >> 3) == 1) a.Flow.assign(bytes.begin(), bytes.end());
        if ((key >> 3) == 2) a.Seed.assign(bytes.begin(), bytes.end());
        pos += static_cast<std::size_t>(v);
        break;
      }
      case 5:
        if (in.size() - pos < 4) return bad();
        pos += 4;
        break;
      default:
        return bad();
    }
  }
  return a;
}

Error EncodeHeaderAddons(std::vector<std::uint8_t>& out, const Addons& addons) {
  if (addons.Flow != kVisionFlow) {
    out.push_back(0);
    return {};
  }
  std::vector<std::uint8_t> bytes = MarshalAddons(addons);
  if (bytes.size() > 255) return Error::New("failed to marshal addons protobuf value").AtWarning();
  out.push_back(static_cast<std::uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

Error EncodeRequestHeaderBytes(std::vector<std::uint8_t>& out, const protocol::RequestHeader& header,
                               const Addons& addons) {
  const MemoryAccount* account = accountOf(header);
  if (!account) return Error::New("failed to write request user id").AtWarning();
  out.push_back(header.Version);
  out.insert(out.end(), account->id.begin(), account->id.end());
  if (Error e = EncodeHeaderAddons(out, addons))
    return Error::New("failed to encode request header addons").Base(e).AtWarning();
  const auto command = static_cast<std::uint8_t>(header.Command);
  if (command < 1 || command > kCommandReverse) errors::Panic("unknown VLESS request command");
  out.push_back(command);
  if (command == static_cast<std::uint8_t>(protocol::RequestCommand::Mux) || command == kCommandReverse) return {};
  if (Error e = protocol::VlessAddressCodec().WriteAddressPort(out, header.Address, header.Port))
    return Error::New("failed to write request address and port").Base(e).AtWarning();
  return {};
}

buf::awaitable<Error> EncodeRequestHeader(buf::Writer& writer, const protocol::RequestHeader& header,
                                          const Addons& addons) {
  std::vector<std::uint8_t> bytes;
  if (Error e = EncodeRequestHeaderBytes(bytes, header, addons)) co_return e;
  // The longest header (255 bytes of add-ons, a 255-byte domain) is far below one buffer.
  buf::MultiBuffer mb(buf::Buffer::FromBytes(bytes));
  if (Error e = co_await writer.WriteMultiBuffer(std::move(mb)))
    co_return Error::New("failed to write request header").Base(e).AtWarning();
  co_return Error();
}

Result<ResponseHeader> ParseResponseHeader(std::span<const std::uint8_t> in, std::uint8_t expectedVersion) {
  if (in.empty()) return Error::New("failed to read response version").Base(Error::UnexpectedEof());
  if (in[0] != expectedVersion)
    return Error::New("unexpected response version. Expecting ", static_cast<int>(expectedVersion),
                      " but actually ", static_cast<int>(in[0]));
  auto wrap = [](Error e) { return Error::New("failed to decode response header addons").Base(e); };
  if (in.size() < 2) return wrap(Error::New("failed to read addons protobuf length").Base(Error::UnexpectedEof()));
  std::size_t n = in[1];
  if (in.size() - 2 < n) return wrap(Error::New("failed to read addons protobuf value").Base(Error::UnexpectedEof()));
  ResponseHeader out;
  out.length = 2 + n;
  if (n == 0) return out;
  auto addons = UnmarshalAddons(in.subspan(2, n));
  if (!addons.Ok()) return wrap(Error::New("failed to unmarshal addons protobuf value").Base(addons.error()));
  out.addons = std::move(*addons);
  return out;
}

buf::awaitable<Result<Addons>> DecodeResponseHeader(net::ByteReader& reader, const protocol::RequestHeader& header) {
  std::uint8_t head[2 + 255];
  if (Error e = co_await net::ReadFull(reader, std::span(head, 1)))
    co_return Error::New("failed to read response version").Base(e);
  if (head[0] != header.Version) co_return ParseResponseHeader(std::span(head, 1), header.Version).error();
  auto wrap = [](Error e) { return Error::New("failed to decode response header addons").Base(e); };
  if (Error e = co_await net::ReadFull(reader, std::span(head + 1, 1)))
    co_return wrap(Error::New("failed to read addons protobuf length").Base(e));
  if (head[1] > 0) {
    if (Error e = co_await net::ReadFull(reader, std::span(head + 2, head[1])))
      co_return wrap(Error::New("failed to read addons protobuf value").Base(e));
  }
  auto parsed = ParseResponseHeader(std::span(head, 2 + head[1]), header.Version);
  if (!parsed.Ok()) co_return parsed.error();
  co_return std::move(parsed->addons);
}

buf::awaitable<Error> MultiLengthPacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer framed;
  for (auto& b : mb) {
    const std::int32_t len = b.Len();
    if (len == 0 || len + 2 > buf::kSize) continue;
    buf::Buffer f = buf::Buffer::New();
    const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    f.Write(prefix);
    f.Write(b.Bytes());
    framed.PushBack(std::move(f));
  }
  mb.Release();
  if (framed.IsEmpty()) co_return Error();
  co_return co_await writer_->WriteMultiBuffer(std::move(framed));
}

buf::awaitable<buf::ReadResult> LengthPacketReader::ReadMultiBuffer() {
  buf::ReadResult out;
  std::uint8_t prefix[2];
  if (Error e = co_await net::ReadFull(*reader_, prefix)) {
    out.err = Error::New("failed to read packet length").Base(e);
    co_return out;
  }
  std::int32_t left = prefix[0] << 8 | prefix[1];
  while (left > 0) {
    buf::Buffer b = buf::Buffer::New();
    const std::int32_t n = std::min(left, buf::kSize);
    if (Error e = co_await net::ReadFull(*reader_, b.Room().first(static_cast<std::size_t>(n)))) {
      out.mb.Release();
      out.err = Error::New("failed to read packet payload").Base(e);
      co_return out;
    }
    (void)b.Commit(n);
    out.mb.PushBack(std::move(b));
    left -= n;
  }
  co_return out;
}

}  // namespace tessik::proxy::vless
