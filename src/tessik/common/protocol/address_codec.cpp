// The address-and-port codec.
#include "tessik/common/protocol/address_codec.h"

#include "tessik/common/errors/panic.h"

namespace tessik::protocol {

namespace {

bool validDomainChar(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

// Fills both lookup tables. When two bytes are registered for one family, both decode to it but
// the later one is written.
AddressCodec& AddressCodec::AddressFamilyByte(std::uint8_t typeByte, net::AddressFamily family) {
  if (typeByte >= byteToFamily_.size()) errors::Panic("address type byte out of range");
  byteToFamily_[typeByte] = family;
  familyToByte_[static_cast<std::size_t>(family)] = typeByte;
  return *this;
}

AddressCodec& AddressCodec::PortThenAddress() {
  portFirst_ = true;
  return *this;
}

// The parser affects reading only; WriteAddressPort puts out the registered byte unchanged.
AddressCodec& AddressCodec::WithAddressTypeParser(std::function<std::uint8_t(std::uint8_t)> parser) {
  typeParser_ = std::move(parser);
  return *this;
}

Result<AddressCodec::Decoded> AddressCodec::ReadAddressPort(std::span<const std::uint8_t> in) const {
  Decoded d;
  std::size_t pos = 0;
  // pos moves only past bytes already checked here, so it stays within in.size() and the unsigned
  // subtraction cannot wrap.
  auto need = [&](std::size_t n) { return in.size() - pos >= n; };
  auto readPort = [&]() {
    // Big-endian: 01 BB gives 1 * 256 + 187 = 443.
    d.port = static_cast<net::Port>(in[pos] << 8 | in[pos + 1]);
    pos += 2;
  };
  if (portFirst_) {
    if (!need(2)) return Error::UnexpectedEof();
    readPort();
  }
  if (!need(1)) return Error::UnexpectedEof();
  std::uint8_t type = in[pos++];
  if (typeParser_) type = typeParser_(type);
  // The range check comes after the parser because the parser may return any byte, and the table
  // has 16 entries.
  if (type >= byteToFamily_.size() || !byteToFamily_[type]) return Error::New("unknown address type: ", type);
  switch (*byteToFamily_[type]) {
    case net::AddressFamily::IPv4:
    case net::AddressFamily::IPv6: {
      std::size_t n = *byteToFamily_[type] == net::AddressFamily::IPv4 ? 4 : 16;
      if (!need(n)) return Error::UnexpectedEof();
      d.address = *net::IPAddress(in.subspan(pos, n));
      pos += n;
      break;
    }
    case net::AddressFamily::Domain: {
      if (!need(1)) return Error::UnexpectedEof();
      std::size_t n = in[pos++];
      if (!need(n)) return Error::UnexpectedEof();
      std::string_view name(reinterpret_cast<const char*>(in.data() + pos), n);
      pos += n;
      // Only names that start with '[' or a digit are tried as an IP, so an IP sent as text in the
      // domain form can become an IP address. Other names go straight to the character check.
      bool ipLike = n > 0 && (name[0] == '[' || (name[0] >= '0' && name[0] <= '9'));
      net::Address parsed = ipLike ? net::ParseAddress(name) : net::Address();
      if (parsed.IsIP()) {
        d.address = parsed;
      } else {
        // A zero length passes the size checks above, so the empty name is turned down here.
        bool ok = n > 0;
        for (char c : name) ok = ok && validDomainChar(static_cast<std::uint8_t>(c));
        if (!ok) return Error::New("invalid domain name: ", name);
        d.address = net::Address::Domain(name);
      }
      break;
    }
  }
  if (!portFirst_) {
    if (!need(2)) return Error::UnexpectedEof();
    readPort();
  }
  d.consumed = pos;
  return d;
}

// All the checks come before the first push_back, which is what leaves out untouched on failure.
Error AddressCodec::WriteAddressPort(std::vector<std::uint8_t>& out, const net::Address& address,
                                     net::Port port) const {
  if (!address.IsValid()) return Error::New("unknown address family: none");
  auto family = address.Family();
  auto typeByte = familyToByte_[static_cast<std::size_t>(family)];
  if (!typeByte) return Error::New("unknown address family", static_cast<int>(family));
  // The length goes out as one byte; a 256-byte name would be written with length 0 and the reader
  // would lose its place.
  if (address.IsDomain() && address.Domain().size() > 255) {
    return Error::New("Super long domain is not supported: ", address.Domain());
  }
  auto writePort = [&] {
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
  };
  if (portFirst_) writePort();
  out.push_back(*typeByte);
  if (address.IsDomain()) {
    const auto& name = address.Domain();
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  } else {
    auto ip = address.IP();
    out.insert(out.end(), ip.begin(), ip.end());
  }
  if (!portFirst_) writePort();
  return {};
}

// The static is built once, on first use, even when threads race for it, and is const afterwards,
// so callers share one codec.
const AddressCodec& SocksAddressCodec() {
  static const AddressCodec c = [] {
    AddressCodec a;
    a.AddressFamilyByte(0x01, net::AddressFamily::IPv4)
        .AddressFamilyByte(0x03, net::AddressFamily::Domain)
        .AddressFamilyByte(0x04, net::AddressFamily::IPv6);
    return a;
  }();
  return c;
}

// For example.com port 443 the wire form is 01 BB, 02, 0B, then the 11 name bytes: 15 in all.
const AddressCodec& VlessAddressCodec() {
  static const AddressCodec c = [] {
    AddressCodec a;
    a.PortThenAddress()
        .AddressFamilyByte(0x01, net::AddressFamily::IPv4)
        .AddressFamilyByte(0x02, net::AddressFamily::Domain)
        .AddressFamilyByte(0x03, net::AddressFamily::IPv6);
    return a;
  }();
  return c;
}

}  // namespace tessik::protocol
