// ovawg: the AmneziaWG helper. Reads its configuration file, brings the tunnel up with the given
// device address and serves SOCKS5 on the given loopback address; it ends when it is killed.
//
//   ovawg -c <configuration file> -a <device address> -l 127.0.0.1:<port>
//
// Development builds (OVAWG_TEST_FAULTS) also read OVAWG_FAULT, so that tests can play a failing
// helper: "never" (never listen), "late=MS" (listen after MS ms), "exit=MS" (end with status 1
// after MS ms). Release builds have no such switch: nothing in their environment changes them.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "config.h"
#include "net.h"
#include "socks.h"
#include "stack.h"
#include "tunnel.h"

#ifdef OVAWG_TEST_FAULTS
namespace {

// The number after "<name>=" in the fault switch, or -1.
long FaultMs(const std::string& fault, const std::string& name) {
  if (fault.rfind(name + "=", 0) != 0) return -1;
  char* end = nullptr;
  const char* digits = fault.c_str() + name.size() + 1;
  const long ms = std::strtol(digits, &end, 10);
  return end != digits && *end == 0 && ms >= 0 ? ms : -1;
}

// Plays the fault the environment asks for; returns only when the helper should go on listening.
void PlayFault() {
  const char* env = std::getenv("OVAWG_FAULT");
  const std::string fault = env ? env : "";
  if (fault.empty()) return;
  std::cerr << "ovawg: test fault " << fault << "\n";
  if (const long ms = FaultMs(fault, "exit"); ms == 0) {
    std::_Exit(1);
  } else if (ms > 0) {
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::_Exit(1);
    }).detach();
  }
  if (fault == "never")
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  if (const long ms = FaultMs(fault, "late"); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace
#endif

int main(int argc, char** argv) {
  std::string configPath, address, listen;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "-c") configPath = argv[i + 1];
    else if (flag == "-a") address = argv[i + 1];
    else if (flag == "-l") listen = argv[i + 1];
  }
  // Before anything parses an address: Windows' inet_pton is Winsock's.
  if (!ovawg::NetInit()) {
    std::cerr << "ovawg: no socket layer\n";
    return 1;
  }
  if (argc != 7 || configPath.empty() || address.empty() || listen.empty()) {
    std::cerr << "usage: ovawg -c <configuration file> -a <device address> -l 127.0.0.1:<port>\n";
    return 2;
  }
  std::ifstream in(configPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "ovawg: cannot read " << configPath << "\n";
    return 2;
  }
  auto parsed = ovawg::ParseConfig(text.str());
  if (auto* why = std::get_if<std::string>(&parsed)) {
    std::cerr << "ovawg: configuration: " << *why << "\n";
    return 2;
  }
  const auto& cfg = std::get<ovawg::Config>(parsed);
  const auto device = ovawg::ParseIpv4(address);
  const auto socksAt = ovawg::ParseHostPort(listen);
  if (!device || !socksAt) {
    std::cerr << "ovawg: bad device address or listen address\n";
    return 2;
  }
#ifdef OVAWG_TEST_FAULTS
  PlayFault();
#endif
  const int listener = ovawg::ListenSocks(socksAt->first, socksAt->second);
  if (listener < 0) return 1;

  orvane::wg::PeerConfig pc{*orvane::wg::Identity::FromPrivate(cfg.privateKey), cfg.publicKey,
                            cfg.presharedKey, cfg.obf, true, std::chrono::seconds(cfg.keepalive)};
  static ovawg::Tunnel tunnel(pc, cfg.endpointAddr, cfg.endpointPort);
  ovawg::StartStack(*device, [](orvane::wg::ByteSpan p) { tunnel.Send(p); });
  if (!tunnel.Start([](orvane::wg::Bytes p) { ovawg::Input(p); })) return 1;
  std::cerr << "ovawg: SOCKS5 on " << listen << ", tunnel address " << address << "\n";
  ovawg::ServeSocks(listener);
}
