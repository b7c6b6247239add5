// Runtime settings records of the protocols and of the REALITY security layer, as the
// configuration loader builds them and the protocol handlers read them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessik/common/net/address.h"
#include "tessik/common/net/port.h"

namespace tessik::config {

// The configuration form of an address: IP bytes or a domain text. Empty: neither.
struct IPOrDomain {
  net::Address address;
  bool IsValid() const { return address.IsValid(); }
};

// Strategies of "targetStrategy" and the freedom "domainStrategy".
enum class DomainStrategy : std::int32_t {
  AsIs = 0,
  UseIP = 1,
  UseIP4 = 2,
  UseIP6 = 3,
  UseIP46 = 4,
  UseIP64 = 5,
  ForceIP = 6,
  ForceIP4 = 7,
  ForceIP6 = 8,
  ForceIP46 = 9,
  ForceIP64 = 10,
};

struct RealityConfig {
  std::string ServerName;
  std::string Fingerprint;  // lower case
  std::vector<std::uint8_t> PublicKey;  // 32 bytes
  std::array<std::uint8_t, 8> ShortId{};
  std::vector<std::uint8_t> Mldsa65Verify;  // empty or 1952 bytes
  std::string SpiderX;
  std::array<std::int64_t, 10> SpiderY{};
  bool Show = false;
  std::string MasterKeyLog;
};

struct VlessAccount {
  std::string Id;  // canonical UUID text
  std::string Flow;
  std::string Encryption;
  std::string XorMode;
  std::uint32_t Seconds = 0;
  std::string Padding;
  std::string Reverse;
  std::uint32_t Testpre = 0;
  std::vector<std::uint32_t> Testseed;
};

struct SocksAccount {
  std::string Username;
  std::string Password;
};

template <class Account>
struct User {
  std::uint32_t Level = 0;
  std::string Email;
  Account account;
};

template <class Account>
struct ServerEndpoint {
  IPOrDomain Address;
  net::Port Port = 0;
  std::optional<User<Account>> user;  // absent: no user
};

struct VlessOutboundConfig {
  ServerEndpoint<VlessAccount> Vnext;  // the user is always present
};

enum class SocksAuthType : std::int32_t { NO_AUTH = 0, PASSWORD = 1 };

struct SocksServerConfig {
  SocksAuthType AuthType = SocksAuthType::NO_AUTH;
  std::map<std::string, std::string> Accounts;
  std::optional<IPOrDomain> Address;
  bool UdpEnabled = false;
  std::uint32_t UserLevel = 0;
};

struct SocksClientConfig {
  ServerEndpoint<SocksAccount> Server;
};

struct HttpServerConfig {
  std::map<std::string, std::string> Accounts;
  bool AllowTransparent = false;
  std::uint32_t UserLevel = 0;
};

struct FreedomConfig {
  DomainStrategy domainStrategy = DomainStrategy::AsIs;
  struct Redirect {
    IPOrDomain Address;  // invalid: keep the original address
    net::Port Port = 0;
  };
  std::optional<Redirect> DestinationOverride;
  std::uint32_t UserLevel = 0;
  std::uint32_t ProxyProtocol = 0;  // 0 none, 1 or 2
  bool HasFragment = false;         // "fragment" was given (not used by this program)
  bool HasNoises = false;           // "noises" was given (not used by this program)
};

struct BlackholeConfig {
  enum class Response { None, Http };
  std::optional<Response> response;  // absent: no response
};

// The settings record of one handler's protocol.
using ProxySettings = std::variant<SocksServerConfig, HttpServerConfig, VlessOutboundConfig,
                                   SocksClientConfig, FreedomConfig, BlackholeConfig>;

}  // namespace tessik::config
