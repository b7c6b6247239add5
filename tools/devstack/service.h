// The in-memory stand-in for the VPN service's HTTPS API: users, sessions, devices and their
// access links, plans and payments, referral, support, legal pages, and the test-only control
// endpoints under /__devstack/ that reveal reset codes, shape accounts and inject faults.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "https_server.h"
#include "update_site.h"

namespace devstack {

struct Country {
  std::string code;     // two lower-case letters
  std::string country;  // Russian name
  std::string city;
  std::string nodeId;
  std::string linkHost = "127.0.0.1";
  uint16_t linkPort = 0;
  std::string sni;
  std::string publicKey;  // REALITY public key, base64url without padding
  std::string shortId;    // hex
};

class Service {
 public:
  struct Options {
    std::string origin;       // https://api.orvane.test:PORT
    std::string paymentHost;  // host of the confirmation pages handed out by payment/create
    std::vector<Country> countries;
    UpdateSite* updates = nullptr;  // the update site under /download/; none: 404
  };

  explicit Service(Options opt);
  ~Service();

  Response handle(const Request& req);

  // Whether the device with this VLESS id may use the tunnel now (active, within its account's
  // limit, account active): what a tunnel server asks for every request it carries.
  bool tunnelAllowed(const std::array<std::uint8_t, 16>& uuid);
  // The user ids of every device that tunnelAllowed lets in now, in a stable order.
  std::vector<std::string> tunnelDevices();

 private:
  struct State;
  Response route(const Request& req);
  Response control(const Request& req);

  Options opt_;
  std::mutex mu_;
  std::unique_ptr<State> st_;
};

}  // namespace devstack
