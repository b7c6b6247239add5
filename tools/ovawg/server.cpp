// ovawg_server: an AmneziaWG server for the test world, on our own protocol code's responding
// side. Devices' TCP connections and DNS questions end in its own user-space stack (lwIP): the
// resolver at 10.66.0.1:53 answers every name of the test world (*.orvane.test, localhost) with
// 10.66.0.1, and a connection to 10.66.0.1:<port> is carried on to 127.0.0.1:<port>. Nothing else
// is reached; datagrams to 10.66.0.1:<port> likewise go on to 127.0.0.1:<port> and their answers
// come back. It prints "listening <port> <public key hex>" once ready and runs until killed.
//
//   ovawg_server --listen 127.0.0.1:<port or 0> --key <private key hex> --obf jc,jmin,jmax,s1,s2,h1,h2,h3,h4
//                [--device <public key hex>]... | [--devices stdin]   [--load always]
//
// Which devices it serves: the --device keys; with "--devices stdin" the keys of the latest
// "devices <hex> <hex>..." line on its standard input (none until the first), so the one who runs
// it can let devices in and out while it runs; with neither, any device that completes a
// handshake. A device that is no longer let in is dropped at its next datagram. The line "count"
// on its standard input is answered on its standard output with
// "count <bytes from devices> <bytes to devices> <handshakes> <refused>": the IP packets carried
// each way, the initiations answered, and the valid initiations of devices not let in.
// "--load always" keeps it under load: every handshake first costs the device a cookie round.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "config.h"
#include "crypto/encoding.h"
#include "relay.h"
#include "resolve.h"
#include "stack.h"
#include "wg/peer.h"

extern "C" {
#include "lwip/api.h"
#include "lwip/netbuf.h"
#include "lwip/sockets.h"
}

using namespace orvane::wg;

namespace {

std::mutex gMu;  // the table, the endpoints and the address map
std::unique_ptr<PeerTable> gTable;
std::map<const Peer*, sockaddr_in> gEndpoint;
std::map<std::uint32_t, Peer*> gByAddress;  // device tunnel address → its peer
int gUdp = -1;
std::set<std::uint16_t> gListening, gUdpPorts;
std::mutex gListenMu;

// Which devices are served (under gMu): every one, or those of the set.
bool gAnyDevice = true;
std::set<Key32> gAllowed;
// What "count" reports (under gMu).
std::uint64_t gFromDevices = 0, gToDevices = 0, gHandshakes = 0, gRefused = 0;

bool Allowed(const Key32& device) { return gAnyDevice || gAllowed.count(device) != 0; }

std::optional<Key32> HexKey(const std::string& s) {
  auto b = orvane::crypto::HexDecode(s);
  if (!b || b->size() != 32) return std::nullopt;
  Key32 k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

void SendAll(const Peer* p, Peer::Out& out) {
  auto e = gEndpoint.find(p);
  if (e == gEndpoint.end()) return;
  for (const auto& d : out.datagrams)
    sendto(gUdp, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&e->second), sizeof e->second);
  out.datagrams.clear();
}

// Relays one accepted connection to 127.0.0.1 on the same port.
void Carry(netconn* accepted, std::uint16_t port) {
  ovawg::TunnelConn tunnel(accepted);
  if (!tunnel) return;
  const int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (host >= 0 && connect(host, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ovawg::Relay(host, tunnel);
  if (host >= 0) close(host);
}

// A listener of the stack on 10.66.0.1:<port>, made when the first SYN for that port arrives.
// Its connections inherit the callback that wakes their relay.
void ListenOn(std::uint16_t port) {
  {
    std::lock_guard lock(gListenMu);
    if (!gListening.insert(port).second) return;
  }
  netconn* l = netconn_new_with_callback(NETCONN_TCP, ovawg::OnEvent);
  const ip_addr_t at = IPADDR4_INIT(htonl(ovawg::kTunnelResolver));
  if (!l || netconn_bind(l, &at, port) != ERR_OK || netconn_listen_with_backlog(l, 64) != ERR_OK) return;
  std::thread([l, port] {
    for (;;) {
      netconn* c = nullptr;
      if (netconn_accept(l, &c) != ERR_OK || !c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::thread(Carry, c, port).detach();
    }
  }).detach();
}

// A UDP netconn of the stack on 10.66.0.1:<port>, made for the first datagram to that port: each
// device source gets a loopback socket connected to 127.0.0.1:<port>, whose answers go back. One
// thread serves the netconn and all those sockets.
void RelayUdp(std::uint16_t port) {
  {
    std::lock_guard lock(gListenMu);
    if (!gUdpPorts.insert(port).second) return;
  }
  auto tun = std::make_shared<ovawg::TunnelConn>(NETCONN_UDP);
  const ip_addr_t at = IPADDR4_INIT(htonl(ovawg::kTunnelResolver));
  if (!*tun || netconn_bind(tun->get(), &at, port) != ERR_OK) return;
  netconn_set_nonblocking(tun->get(), 1);
  std::thread([tun, port] {
    std::map<std::pair<std::uint32_t, std::uint16_t>, int> hosts;  // device source → its socket
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      for (;;) {
        netbuf* nb = nullptr;
        if (netconn_recv(tun->get(), &nb) != ERR_OK || !nb) break;
        const ip_addr_t* from = netbuf_fromaddr(nb);
        if (IP_IS_V4(from)) {
          int& h = hosts[{ip_2_ip4(from)->addr, netbuf_fromport(nb)}];
          if (h == 0) {
            h = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(port);
            connect(h, reinterpret_cast<sockaddr*>(&to), sizeof to);
          }
          const std::uint16_t n = netbuf_copy(nb, buf.data(), std::uint16_t(std::min<std::size_t>(netbuf_len(nb), 65535)));
          send(h, buf.data(), n, 0);
        }
        netbuf_delete(nb);
      }
      std::vector<pollfd> p{{tun->wake(), POLLIN, 0}};
      std::vector<std::pair<std::uint32_t, std::uint16_t>> sources;
      for (const auto& [source, h] : hosts) {
        p.push_back({h, POLLIN, 0});
        sources.push_back(source);
      }
      if (poll(p.data(), p.size(), -1) < 0) continue;
      if (p[0].revents) tun->Drain();
      for (std::size_t i = 1; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        for (;;) {
          const ssize_t m = recv(p[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (m < 0 && errno == ECONNREFUSED) continue;  // nobody there yet; later answers still count
          if (m < 0) break;
          netbuf* back = netbuf_new();
          if (!back) break;
          if (void* room = netbuf_alloc(back, std::uint16_t(m))) {
            std::memcpy(room, buf.data(), std::size_t(m));
            const ip_addr_t dst = IPADDR4_INIT(sources[i - 1].first);
            netconn_sendto(tun->get(), back, &dst, sources[i - 1].second);
          }
          netbuf_delete(back);
        }
      }
    }
  }).detach();
}

void ServeDns() {
  const int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ovawg::kTunnelResolver);
  a.sin_port = htons(53);
  if (s < 0 || lwip_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  std::uint8_t q[512];
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = lwip_recvfrom(s, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 17) continue;
    // The question's name, as dotted text.
    std::string name;
    std::size_t pos = 12;
    while (pos < std::size_t(n) && q[pos] && q[pos] < 64 && pos + 1 + q[pos] < std::size_t(n)) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<char*>(&q[pos + 1]), q[pos]);
      pos += 1 + q[pos];
    }
    if (pos + 5 > std::size_t(n) || q[pos] != 0) continue;
    const std::size_t end = pos + 5;
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    const bool ours = name == "localhost" ||
                      (name.size() > 12 && name.compare(name.size() - 12, 12, ".orvane.test") == 0);
    const bool typeA = q[pos + 1] == 0 && q[pos + 2] == 1;
    std::vector<std::uint8_t> r(q, q + end);
    r[2] = 0x81;
    r[3] = ours ? 0x80 : 0x83;
    r[6] = 0, r[7] = (ours && typeA) ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (ours && typeA) {
      const std::uint32_t addr = htonl(ovawg::kTunnelResolver);
      const std::uint8_t rr[12] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      r.insert(r.end(), rr, rr + 12);
      r.insert(r.end(), reinterpret_cast<const std::uint8_t*>(&addr), reinterpret_cast<const std::uint8_t*>(&addr) + 4);
    }
    lwip_sendto(s, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

// Before the stack sees a packet from a device: note the device's address, and open a listener
// for a SYN to 10.66.0.1 on a port not listened on yet (a UDP relay for a datagram likewise).
void Inspect(const Bytes& ip, Peer* from) {
  if (ip.size() < 20 || (ip[0] >> 4) != 4) return;
  std::uint32_t src, dst;
  std::memcpy(&src, &ip[12], 4);
  std::memcpy(&dst, &ip[16], 4);
  {
    std::lock_guard lock(gMu);
    gByAddress[src] = from;
  }
  const std::size_t ihl = std::size_t(ip[0] & 0x0f) * 4;
  if (ip[9] == 6 && dst == htonl(ovawg::kTunnelResolver) && ip.size() >= ihl + 14 &&
      (ip[ihl + 13] & 0x12) == 0x02) {
    ListenOn(std::uint16_t(ip[ihl + 2] << 8 | ip[ihl + 3]));
  }
  if (ip[9] == 17 && dst == htonl(ovawg::kTunnelResolver) && ip.size() >= ihl + 8) {
    const std::uint16_t port = std::uint16_t(ip[ihl + 2] << 8 | ip[ihl + 3]);
    if (port != 53) RelayUdp(port);
  }
}

// The standard input's lines: the devices let in, and questions for the counters.
void ReadControl(bool devicesFromInput) {
  std::string line;
  char c;
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    if (c != '\n') {
      if (line.size() < (1u << 20)) line += c;
      continue;
    }
    std::istringstream in(line);
    line.clear();
    std::string word;
    in >> word;
    std::lock_guard lock(gMu);
    if (word == "devices" && devicesFromInput) {
      std::set<Key32> keys;
      bool good = true;
      while (in >> word) {
        auto k = HexKey(word);
        good = good && k.has_value();
        if (k) keys.insert(*k);
      }
      if (good) gAllowed = std::move(keys);
      else std::fprintf(stderr, "ovawg_server: a devices line with a bad key was ignored\n");
    } else if (word == "count") {
      std::printf("count %llu %llu %llu %llu\n", static_cast<unsigned long long>(gFromDevices),
                  static_cast<unsigned long long>(gToDevices), static_cast<unsigned long long>(gHandshakes),
                  static_cast<unsigned long long>(gRefused));
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, key, obfValues, devicesFrom, load;
  std::vector<Key32> devices;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string f = argv[i], v = argv[i + 1];
    if (f == "--listen") listen = v;
    else if (f == "--key") key = v;
    else if (f == "--obf") obfValues = v;
    else if (f == "--devices") devicesFrom = v;
    else if (f == "--load") load = v;
    else if (f == "--device") {
      auto k = HexKey(v);
      if (!k) return std::fprintf(stderr, "ovawg_server: bad device key\n"), 2;
      devices.push_back(*k);
    }
  }
  auto priv = HexKey(key);
  // Port 0: the system chooses (ParseHostPort wants a real port).
  std::optional<std::pair<std::uint32_t, std::uint16_t>> where = ovawg::ParseHostPort(listen);
  if (!where && listen.ends_with(":0"))
    if (auto a = ovawg::ParseIpv4(listen.substr(0, listen.size() - 2))) where = std::pair{*a, std::uint16_t(0)};
  const auto obf = ParseObfuscationList(obfValues);
  auto identity = priv ? Identity::FromPrivate(*priv) : std::nullopt;
  const bool devicesFromInput = devicesFrom == "stdin";
  if (!where || !identity || !obf || !ValidateObfuscation(*obf).empty() || (!devicesFrom.empty() && !devicesFromInput) ||
      (devicesFromInput && !devices.empty()) || (!load.empty() && load != "always")) {
    std::fprintf(stderr,
                 "usage: ovawg_server --listen 127.0.0.1:<port> --key <hex> --obf <values> "
                 "[--device <hex>]... | [--devices stdin]  [--load always]\n");
    return 2;
  }
  gTable = std::make_unique<PeerTable>(*identity, *obf);
  gTable->SetUnderLoad(load == "always");
  gAnyDevice = devices.empty() && !devicesFromInput;
  gAllowed.insert(devices.begin(), devices.end());

  gUdp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = where->first;
  a.sin_port = htons(where->second);
  socklen_t al = sizeof a;
  if (gUdp < 0 || bind(gUdp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(gUdp, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
    std::perror("ovawg_server: bind");
    return 1;
  }
  ovawg::StartStack(htonl(ovawg::kTunnelResolver), [](ByteSpan ip) {
    if (ip.size() < 20) return;
    std::uint32_t dst;
    std::memcpy(&dst, &ip[16], 4);
    std::lock_guard lock(gMu);
    auto p = gByAddress.find(dst);
    if (p == gByAddress.end()) return;
    if (!Allowed(p->second->PeerKey())) return;
    gToDevices += ip.size();
    Peer::Out out;
    p->second->Send(ip, Clock::now(), out);
    SendAll(p->second, out);
  });
  std::thread(ServeDns).detach();
  std::thread(ReadControl, devicesFromInput).detach();
  std::printf("listening %d %s\n", ntohs(a.sin_port), orvane::crypto::HexEncode(identity->pub).c_str());
  std::fflush(stdout);

  std::vector<std::uint8_t> buf(65536);
  auto lastTick = Clock::now();
  for (;;) {
    pollfd p{gUdp, POLLIN, 0};
    poll(&p, 1, 100);
    const auto now = Clock::now();
    std::vector<std::pair<Bytes, Peer*>> toStack;
    {
      std::lock_guard lock(gMu);
      if (p.revents & POLLIN) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = recvfrom(gUdp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) {
          const ByteSpan d(buf.data(), std::size_t(n));
          // A valid initiation names its device: one let in gets a peer (once), the rest are
          // counted and never answered.
          auto f = Classify(d, *obf);
          bool refused = false;
          if (f && f->kind == Kind::kInitiation && CheckMac1(f->msg, identity->pub))
            if (auto m = DecodeInitiation(f->msg))
              if (auto in = ConsumeInitiation(*identity, *m)) {
                refused = !Allowed(in->peerStatic);
                if (refused) ++gRefused;
                else if (!gTable->Find(in->peerStatic)) gTable->Add(in->peerStatic);
              }
          Peer::Out out;
          // A cookie is bound to the address and port the datagram came from.
          std::uint8_t source[6];
          std::memcpy(source, &from.sin_addr, 4);
          std::memcpy(source + 4, &from.sin_port, 2);
          Peer* who = refused ? nullptr : gTable->Receive(d, now, out, source);
          if (!who) {
            for (const auto& reply : out.datagrams)  // cookie replies
              sendto(gUdp, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
          } else if (Allowed(who->PeerKey())) {
            gEndpoint[who] = from;
            if (f && f->kind == Kind::kInitiation && !out.datagrams.empty()) ++gHandshakes;
            SendAll(who, out);
            for (auto& ip : out.packets) {
              gFromDevices += ip.size();
              toStack.emplace_back(std::move(ip), who);
            }
          }
        }
      }
      if (now - lastTick >= std::chrono::milliseconds(100)) {
        gTable->Tick(now, [](Peer& peer, Peer::Out& out) {
          if (Allowed(peer.PeerKey())) SendAll(&peer, out);
        });
        lastTick = now;
      }
    }
    for (auto& [ip, who] : toStack) {
      Inspect(ip, who);
      ovawg::Input(ip);
    }
  }
}
