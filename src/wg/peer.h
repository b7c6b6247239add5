// One tunnel peer as a state machine without I/O: datagrams and IP packets in, datagrams and IP
// packets out, time handed in by the caller.
//
//   Peer p(cfg);                          // cfg.initiates: this side starts handshakes (a client)
//   Peer::Out out;
//   p.Send(ipPacket, now, out);           // queued until keys exist; starts a handshake
//   p.Receive(datagram, now, out);        // handshake replies, data for out.packets
//   p.Tick(now, out);                     // retries, rekeys, keep-alives (call every ~250 ms)
//   for (auto& d : out.datagrams) udp.send(d);   for (auto& ip : out.packets) stack.input(ip);
//
// A responder keeps new keys aside until the initiator's first data under them arrives; an
// initiator confirms them with a keep-alive at once when it has nothing queued.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "wg/keypair.h"
#include "wg/noise.h"

namespace orvane::wg {

struct PeerConfig {
  Identity local;
  Key32 peerPub{};
  Key32 psk{};
  Obfuscation obf;
  bool initiates = true;
  std::chrono::seconds persistentKeepalive{0};
};

class Peer {
 public:
  struct Out {
    std::vector<Bytes> datagrams;
    std::vector<Bytes> packets;
  };
  static constexpr std::size_t kMaxQueued = 1024;

  explicit Peer(PeerConfig cfg);
  void Send(ByteSpan packet, Clock::time_point now, Out& out);
  void Receive(ByteSpan datagram, Clock::time_point now, Out& out);
  void Tick(Clock::time_point now, Out& out);

  bool Established(Clock::time_point now) const;
  // Whether data addressed to `index` belongs to this peer (a server routes by it).
  bool OwnsIndex(std::uint32_t index) const;
  const Key32& PeerKey() const { return cfg_.peerPub; }
  // Counts for tests and diagnostics.
  std::uint64_t HandshakesCompleted() const { return handshakes_; }
  std::uint64_t Dropped() const { return dropped_; }

 private:
  void StartHandshake(Clock::time_point now, Out& out);
  void SendInitiation(Clock::time_point now, Out& out);
  void OnInitiation(ByteSpan msg, Clock::time_point now, Out& out);
  void OnResponse(ByteSpan msg, Clock::time_point now, Out& out);
  void OnCookie(ByteSpan msg, Clock::time_point now);
  void OnData(ByteSpan msg, Clock::time_point now, Out& out);
  void Install(const TransportKeys& keys, Clock::time_point now);
  void Flush(Clock::time_point now, Out& out);
  bool Usable(const std::optional<Keypair>& kp, Clock::time_point now) const;
  void Emit(Bytes wire, Clock::time_point now, Out& out);
  std::uint32_t NewIndex();

  PeerConfig cfg_;
  InitiatorHandshake hs_;
  MacStamper stamper_;
  std::optional<Keypair> current_, previous_, next_;
  std::deque<Bytes> queue_;
  std::optional<Tai64n> lastTimestamp_;
  std::optional<Clock::time_point> attemptStarted_, lastInit_, lastSent_, lastReceived_,
      firstUnanswered_;
  std::uint64_t handshakes_ = 0, dropped_ = 0;
};

// The server's side: many devices, each a responding Peer, found by the static key inside an
// initiation or by the index on a data message. Devices not added are never answered.
//
//   PeerTable t(serverIdentity, obf);
//   t.Add(devicePub);
//   const Peer* who = t.Receive(datagram, now, out, source);   // nullptr: nobody's (dropped)
//
// Under load (the caller says when), a handshake message counts only with a mac2 made from a
// cookie for its source address (the sender's address bytes as the caller sees them); one without
// is answered with a cookie reply to that source (in `out`, with nullptr returned) and changes no
// peer's state, so the costly handshake runs only for senders that can receive at their address.
class PeerTable {
 public:
  PeerTable(Identity local, Obfuscation obf);
  void Add(const Key32& peerPub, const Key32& psk = {});
  Peer* Find(const Key32& peerPub);
  Peer* Receive(ByteSpan datagram, Clock::time_point now, Peer::Out& out, ByteSpan source = {});
  void Tick(Clock::time_point now, const std::function<void(Peer&, Peer::Out&)>& sink);
  void SetUnderLoad(bool underLoad) { underLoad_ = underLoad; }

 private:
  Identity local_;
  Obfuscation obf_;
  CookieChecker cookies_;
  bool underLoad_ = false;
  std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace orvane::wg
