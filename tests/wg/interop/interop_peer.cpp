// Our side of the interoperability check with an independent WireGuard peer (see interop.sh):
// a tunnel peer on a loopback UDP socket and a few hand-made IPv4 packets through it.
//
//   wg_interop_peer initiator <our private b64> <peer public b64> <peer udp port> <our ip> <peer ip> <udp echo port>
//     handshakes, pings the peer's address and sends a UDP datagram to its echo port; exit 0
//     when both answers came back through the tunnel.
//   wg_interop_peer responder <our private b64> <peer public b64> <our udp port> <our ip> [<obf>]
//     answers the peer's handshake and echoes one UDP datagram sent to our address; exit 0 then.
//     Port 0: the system chooses and "listening <port>" is printed. <obf>: AmneziaWG's values
//     "jc,jmin,jmax,s1,s2,h1,h2,h3,h4"; what came before and with the first initiation is printed
//     as "wire: junk=<count> smallest=<n> largest=<n> initiation=<size> header=<first word>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/encoding.h"
#include "wg/peer.h"

using namespace orvane::wg;

namespace {

std::uint16_t Checksum(ByteSpan b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += std::uint32_t(b[i]) << 8 | b[i + 1];
  if (b.size() % 2) sum += std::uint32_t(b.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}

Bytes Ipv4(std::uint8_t proto, in_addr_t src, in_addr_t dst, ByteSpan body) {
  Bytes p(20 + body.size());
  p[0] = 0x45;
  p[2] = std::uint8_t(p.size() >> 8), p[3] = std::uint8_t(p.size());
  p[6] = 0x40;
  p[8] = 64;
  p[9] = proto;
  std::memcpy(&p[12], &src, 4);
  std::memcpy(&p[16], &dst, 4);
  const std::uint16_t c = Checksum(ByteSpan(p).first(20));
  p[10] = std::uint8_t(c >> 8), p[11] = std::uint8_t(c);
  std::memcpy(&p[20], body.data(), body.size());
  return p;
}

Bytes Icmp(std::uint8_t type, ByteSpan rest) {  // rest: id, sequence, data
  Bytes b(4 + rest.size());
  b[0] = type;
  std::memcpy(&b[4], rest.data(), rest.size());
  const std::uint16_t c = Checksum(b);
  b[2] = std::uint8_t(c >> 8), b[3] = std::uint8_t(c);
  return b;
}

Bytes Udp(std::uint16_t sport, std::uint16_t dport, ByteSpan data) {
  Bytes b(8 + data.size());
  b[0] = std::uint8_t(sport >> 8), b[1] = std::uint8_t(sport);
  b[2] = std::uint8_t(dport >> 8), b[3] = std::uint8_t(dport);
  b[4] = std::uint8_t(b.size() >> 8), b[5] = std::uint8_t(b.size());
  std::memcpy(&b[8], data.data(), data.size());  // checksum 0: none, allowed over IPv4
  return b;
}

std::optional<Key32> KeyB64(const char* s) {
  auto b = orvane::crypto::Base64Decode(s);
  if (!b || b->size() != 32) return std::nullopt;
  Key32 k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

struct Link {
  int fd = -1;
  sockaddr_in peer{};
  bool knowsPeer = false;
  void Flush(Peer::Out& out) {
    for (const auto& d : out.datagrams)
      if (knowsPeer) sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    out.datagrams.clear();
  }
};

// Runs the peer until `done` says so or 20 s pass; `onPacket` sees every IP packet from the tunnel.
template <class OnPacket, class Done, class OnDatagram>
bool Run(Peer& p, Link& link, OnPacket onPacket, Done done, OnDatagram onDatagram) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  Peer::Out out;
  while (Clock::now() < until && !done()) {
    pollfd pfd{link.fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) > 0) {
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(link.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) {
        if (!link.knowsPeer) link.peer = from, link.knowsPeer = true;
        onDatagram(ByteSpan(buf, std::size_t(n)));
        p.Receive(ByteSpan(buf, std::size_t(n)), Clock::now(), out);
      }
    }
    p.Tick(Clock::now(), out);
    for (auto& ip : out.packets) onPacket(ip, out);
    out.packets.clear();
    link.Flush(out);
  }
  return done();
}

int Fail(const char* why) {
  std::fprintf(stderr, "interop: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return Fail("usage");
  const std::string role = argv[1];
  auto priv = KeyB64(argv[2]);
  auto peerPub = KeyB64(argv[3]);
  if (!priv || !peerPub) return Fail("bad key");
  Obfuscation obf;
  if (role == "responder" && argc > 6) {
    const auto parsed = ParseObfuscationList(argv[6]);
    if (!parsed || !ValidateObfuscation(*parsed).empty()) return Fail("bad obfuscation values");
    obf = *parsed;
  }
  PeerConfig cfg{*Identity::FromPrivate(*priv), *peerPub, {}, obf, role == "initiator"};
  Peer peer(cfg);
  Link link;
  link.fd = socket(AF_INET, SOCK_DGRAM, 0);
  const std::uint16_t port = std::uint16_t(std::stoi(argv[4]));
  const in_addr_t me = inet_addr(argv[5]);

  if (role == "responder") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(link.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fail("bind");
    socklen_t al = sizeof a;
    getsockname(link.fd, reinterpret_cast<sockaddr*>(&a), &al);
    std::printf("listening %d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    bool echoed = false;
    std::size_t junk = 0, smallest = 0, largest = 0, initiation = 0;
    std::uint32_t header = 0;
    const bool ok = Run(
        peer, link,
        [&](const Bytes& ip, Peer::Out& out) {
          if (ip.size() < 28 || ip[9] != 17 || std::memcmp(&ip[16], &me, 4) != 0) return;
          in_addr_t src;
          std::memcpy(&src, &ip[12], 4);
          const std::uint16_t sport = std::uint16_t(ip[20] << 8 | ip[21]);
          const std::uint16_t dport = std::uint16_t(ip[22] << 8 | ip[23]);
          peer.Send(Ipv4(17, me, src, Udp(dport, sport, ByteSpan(ip).subspan(28))), Clock::now(), out);
          echoed = true;
        },
        [&] { return echoed; },
        [&](ByteSpan d) {
          if (initiation) return;
          auto f = Classify(d, obf);
          if (f && f->kind == Kind::kInitiation) {
            initiation = d.size();
            header = GetLe32(f->msg.data());
            return;
          }
          ++junk;
          smallest = junk == 1 ? d.size() : std::min(smallest, d.size());
          largest = std::max(largest, d.size());
        });
    std::printf("wire: junk=%zu smallest=%zu largest=%zu initiation=%zu header=%u\n", junk, smallest, largest,
                initiation, header);
    // Give the reply a moment to leave before the socket closes.
    Peer::Out rest;
    link.Flush(rest);
    usleep(200000);
    std::printf("responder: handshakes=%llu dropped=%llu\n", (unsigned long long)peer.HandshakesCompleted(),
                (unsigned long long)peer.Dropped());
    return ok ? 0 : Fail("no datagram to echo came through the tunnel");
  }

  if (argc < 8) return Fail("usage");
  const in_addr_t them = inet_addr(argv[6]);
  const std::uint16_t echoPort = std::uint16_t(std::stoi(argv[7]));
  link.peer.sin_family = AF_INET;
  link.peer.sin_port = htons(port);
  link.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  link.knowsPeer = true;
  const Bytes ping = {0x12, 0x34, 0x00, 0x01, 'o', 'r', 'v', 'a', 'n', 'e'};
  const Bytes note = {'t', 'h', 'r', 'o', 'u', 'g', 'h'};
  Peer::Out out;
  peer.Send(Ipv4(1, me, them, Icmp(8, ping)), Clock::now(), out);
  peer.Send(Ipv4(17, me, them, Udp(40000, echoPort, note)), Clock::now(), out);
  link.Flush(out);
  bool pong = false, udp = false;
  const bool ok = Run(
      peer, link,
      [&](const Bytes& ip, Peer::Out&) {
        if (ip.size() < 28 || std::memcmp(&ip[12], &them, 4) != 0) return;
        if (ip[9] == 1 && ip[20] == 0 && Bytes(ip.begin() + 24, ip.end()) == ping) pong = true;
        if (ip[9] == 17 && Bytes(ip.begin() + 28, ip.end()) == note) udp = true;
      },
      [&] { return pong && udp; }, [](ByteSpan) {});
  std::printf("initiator: handshakes=%llu pong=%d udp=%d\n", (unsigned long long)peer.HandshakesCompleted(),
              pong, udp);
  return ok ? 0 : Fail("no answer through the tunnel");
}
