// Every length field is checked against the bytes that remain before anything it covers is read.
#include "tessik/app/dispatcher/tls_sniffer.h"

#include "tessik/app/dispatcher/sniff_errors.h"

namespace tessik::dispatcher {
namespace {

Error notClientHello() { return errors::New("not client hello"); }
Error notTLSHeader() { return errors::New("not TLS header"); }

std::size_t u16(std::span<const std::uint8_t> b) { return (std::size_t{b[0]} << 8) | b[1]; }

}  // namespace

Result<std::string> ReadClientHelloServerName(std::span<const std::uint8_t> data) {
  // type(1) length(3) version(2) random(32), then the session id's length byte at 38.
  if (data.size() < 42) return ErrNoClue();
  std::size_t sessionIdLen = data[38];
  if (sessionIdLen > 32 || data.size() < 39 + sessionIdLen + 2) return ErrNoClue();
  data = data.subspan(39 + sessionIdLen);

  std::size_t cipherSuiteLen = u16(data);
  if (cipherSuiteLen % 2 == 1 || data.size() < 2 + cipherSuiteLen) return notClientHello();
  data = data.subspan(2 + cipherSuiteLen);

  if (data.empty()) return ErrNoClue();
  std::size_t compressionLen = data[0];
  if (data.size() < 1 + compressionLen) return ErrNoClue();
  data = data.subspan(1 + compressionLen);

  if (data.size() < 2) return notClientHello();
  std::size_t extensionsLen = u16(data);
  data = data.subspan(2);
  if (extensionsLen != data.size()) return notClientHello();

  while (!data.empty()) {
    if (data.size() < 4) return notClientHello();
    std::size_t type = u16(data);
    std::size_t length = u16(data.subspan(2));
    data = data.subspan(4);
    if (data.size() < length) return notClientHello();
    if (type == 0) {
      auto ext = data.first(length);
      if (ext.size() < 2) return notClientHello();
      std::size_t listLen = u16(ext);
      ext = ext.subspan(2);
      if (listLen != ext.size()) return notClientHello();
      while (!ext.empty()) {
        if (ext.size() < 3) return notClientHello();
        std::uint8_t nameType = ext[0];
        std::size_t nameLen = u16(ext.subspan(1));
        ext = ext.subspan(3);
        if (ext.size() < nameLen) return notClientHello();
        if (nameType == 0) {
          auto name = ext.first(nameLen);
          for (auto c : name) {
            // A QUIC hello split across packets leaves zeros where the rest of the name belongs.
            if (c <= ' ') return ErrProtoNeedMoreData();
          }
          if (!name.empty() && name.back() == '.') return notClientHello();
          return std::string(name.begin(), name.end());
        }
        ext = ext.subspan(nameLen);
      }
    }
    data = data.subspan(length);
  }
  return notTLSHeader();
}

Result<SniffResult> SniffTLS(std::span<const std::uint8_t> b) {
  if (b.size() < 5) return ErrNoClue();
  if (b[0] != 22 || b[1] != 3) return notTLSHeader();
  std::size_t recordLen = u16(b.subspan(3));
  if (b.size() < 5 + recordLen) return ErrNoClue();
  auto name = ReadClientHelloServerName(b.subspan(5, recordLen));
  if (!name) return name.error();
  return SniffResult{"tls", std::move(*name)};
}

}  // namespace tessik::dispatcher
