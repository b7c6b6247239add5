// SOCKS5 UDP datagram header codec (see udp_packet.h).
#include "tessik/proxy/socks/udp_packet.h"

#include <vector>

#include "tessik/common/protocol/address_codec.h"

namespace tessik::proxy::socks {

Result<protocol::RequestHeader> DecodeUDPPacket(buf::Buffer& b) {
  auto bytes = b.Bytes();
  if (bytes.size() < 5) return Error::New("insufficient length of packet.");
  if (bytes[2] != 0x00) return Error::New("discarding fragmented payload.");
  auto decoded = protocol::SocksAddressCodec().ReadAddressPort(bytes.subspan(3));
  if (!decoded) return Error::New("failed to read UDP header").Base(decoded.error());
  protocol::RequestHeader header;
  header.Version = 5;
  header.Command = protocol::RequestCommand::UDP;
  header.Address = decoded->address;
  header.Port = decoded->port;
  b.Advance(static_cast<std::int32_t>(3 + decoded->consumed));
  return header;
}

Result<buf::Buffer> EncodeUDPPacket(const protocol::RequestHeader& source, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> head{0x00, 0x00, 0x00};
  if (Error err = protocol::SocksAddressCodec().WriteAddressPort(head, source.Address, source.Port)) return err;
  if (head.size() + payload.size() > static_cast<std::size_t>(buf::kSize)) {
    return Error::New("UDP payload too large for one datagram: ", payload.size(), " bytes");
  }
  buf::Buffer out = buf::Buffer::New();
  out.Write(head);
  out.Write(payload);
  return out;
}

}  // namespace tessik::proxy::socks
