// The AmneziaWG country's server: the ovawg_server program run as a child of the devstack on
// 127.0.0.66 with the dev build's AmneziaWG values, so the dev build's settings meet it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devstack {

// The server's private key (hex): fixed, so that the dev build can carry its public half
// (ORVANE_AWG_PUBLIC_KEY of the dev profile). It is SHA-256 of "orvane devstack AmneziaWG server".
inline constexpr char kAwgServerKey[] = "fd60fa95cd9fc6a54a5047a508e27391762ecc0914c8913bcbb31c0a73bf210f";
// The dev build's obfuscation values: jc, jmin, jmax, s1, s2 (fixed by the application) and
// h1..h4 (the dev profile's ORVANE_AWG_HEADERS).
inline constexpr char kAwgObfuscation[] = "4,40,70,52,87,1402553411,2287719650,3918237101,512388843";
// The dev build's prefix of the device key derivation (ORVANE_AWG_KEY_PREFIX of the dev profile).
inline constexpr char kAwgKeyPrefix[] = "orvane-dev-pk";

struct AwgServer {
  pid_t pid = -1;
  std::uint16_t port = 0;  // UDP, on kAwgHost
  std::string publicKey;   // hex, as the server reports it
  int control = -1;        // the server's standard input
  int answers = -1;        // its standard output
};

// What the server has carried: IP bytes from and to devices, initiations answered, and valid
// initiations of devices it does not serve.
struct AwgCounts {
  std::uint64_t fromDevices = 0, toDevices = 0, handshakes = 0, refused = 0;
};

// The public key (hex) of the device whose user id is `uuid`, derived as the application
// derives the device's private key: SHA-256 over the prefix and the trimmed, lower-cased id.
std::string awgDeviceKey(const std::string& uuid);

// Starts `program` on kAwgHost (a free UDP port) and waits until it listens; the child ends
// with the devstack. It serves no device until setAwgDevices lets some in.
bool startAwgServer(const std::string& program, AwgServer& out, std::string& err);
// Serves exactly the devices of these user ids from now on (the others are dropped).
void setAwgDevices(AwgServer& s, const std::vector<std::string>& uuids);
std::optional<AwgCounts> awgCounts(AwgServer& s);
void stopAwgServer(AwgServer& s);

}  // namespace devstack
