// Addresses of the core: IPv4, IPv6 or a domain name, as one comparable value type,
// with the text parser and the byte constructor the protocols share.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessik/common/errors/result.h"

namespace tessik::net {

enum class AddressFamily : std::uint8_t { IPv4 = 0, IPv6 = 1, Domain = 2 };

class Address {
 public:
  // The absent address (no family); prints as the empty text.
  Address() = default;

  static Address IPv4(std::array<std::uint8_t, 4> ip);
  static Address IPv6(std::array<std::uint8_t, 16> ip);
  static Address Domain(std::string_view name);

  bool IsValid() const { return kind_ != Kind::None; }
  explicit operator bool() const { return IsValid(); }

  AddressFamily Family() const;
  bool IsIPv4() const { return kind_ == Kind::V4; }
  bool IsIPv6() const { return kind_ == Kind::V6; }
  bool IsIP() const { return IsIPv4() || IsIPv6(); }
  bool IsDomain() const { return kind_ == Kind::Domain; }

  // The 4 or 16 address bytes; on a domain address a programming error.
  std::span<const std::uint8_t> IP() const;
  // The name; on an IP address a programming error.
  const std::string& Domain() const;
  // Dotted quad, "[" IPv6 text "]", or the domain as given.
  std::string String() const;

  friend bool operator==(const Address& a, const Address& b);
  std::size_t Hash() const;

 private:
  enum class Kind : std::uint8_t { None, V4, V6, Domain };
  Kind kind_ = Kind::None;
  std::array<std::uint8_t, 16> ip_{};
  std::string domain_;
};

// 4 bytes: IPv4; 16 bytes: IPv4 when IPv4-mapped, else IPv6; any other length is logged at
// Error level as "invalid IP format: " and gives no address.
std::optional<Address> IPAddress(std::span<const std::uint8_t> bytes);

// A text that is an IP literal becomes an IP address, anything else a domain address.
Address ParseAddress(std::string_view text);

// Strict IP literal parsers (no leading zeros in IPv4 fields, no IPv6 zone).
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view text);

Address LocalHostIP();    // 127.0.0.1
Address AnyIP();          // 0.0.0.0
Address LocalHostIPv6();  // ::1
Address AnyIPv6();        // ::

}  // namespace tessik::net

template <>
struct std::hash<tessik::net::Address> {
  std::size_t operator()(const tessik::net::Address& a) const noexcept { return a.Hash(); }
};
