// The address-and-port wire codec shared by SOCKS and VLESS: pure functions over byte spans.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "tessik/common/errors/result.h"
#include "tessik/common/net/address.h"
#include "tessik/common/net/port.h"

namespace tessik::protocol {

class AddressCodec {
 public:
  // Maps one type byte (0..15) to a family and back.
  AddressCodec& AddressFamilyByte(std::uint8_t typeByte, net::AddressFamily family);
  // Port before the address (default: after).
  AddressCodec& PortThenAddress();
  // Rewrites each type byte read before the lookup.
  AddressCodec& WithAddressTypeParser(std::function<std::uint8_t(std::uint8_t)> parser);

  struct Decoded {
    net::Address address;
    net::Port port = 0;
    std::size_t consumed = 0;  // bytes of in that the address and port took
  };
  // Decodes from the start of in. Too few bytes give UnexpectedEof (read more and retry);
  // a bad type byte or name gives the codec's error.
  Result<Decoded> ReadAddressPort(std::span<const std::uint8_t> in) const;
  // Appends the wire form to out; on failure nothing is appended.
  Error WriteAddressPort(std::vector<std::uint8_t>& out, const net::Address& address, net::Port port) const;

  bool portFirst() const { return portFirst_; }

 private:
  std::array<std::optional<net::AddressFamily>, 16> byteToFamily_{};
  std::array<std::optional<std::uint8_t>, 3> familyToByte_{};
  bool portFirst_ = false;
  std::function<std::uint8_t(std::uint8_t)> typeParser_;
};

// SOCKS: address then port; IPv4 1, domain 3, IPv6 4.
const AddressCodec& SocksAddressCodec();
// VLESS: port then address; IPv4 1, domain 2, IPv6 3.
const AddressCodec& VlessAddressCodec();

}  // namespace tessik::protocol
