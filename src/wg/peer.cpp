/*
 * Drives one tunnel peer, which queues packets, runs handshakes, rotates keypairs and sends
 * keep-alives, and keeps a table that routes datagrams among several peers. Callers pass in the
 * time, collect datagrams and packets from Out, and must call Tick regularly for retries, rekeying
 * and key expiry. Up to three keypairs coexist: current_ seals, next_ holds a responder's
 * unconfirmed keys, and previous_ still opens late traffic. Sending and receiving leave timestamps
 * that Tick reads to decide what is due.
 */
#include "wg/peer.h"

#include <cstring>

#include "crypto/random.h"

namespace orvane::wg {
namespace {

// An IP packet's own length (the rest is the sender's padding); nullopt when it is no IP packet.
std::optional<std::size_t> IpLength(ByteSpan p) {
  if (p.empty()) return std::nullopt;
  const int version = p[0] >> 4;
  std::size_t len = 0;
  // IPv4 states its total length, IPv6 only what follows the 40-byte header. A 60-byte IPv4 packet
  // padded to 64 gives 60.
  if (version == 4 && p.size() >= 20) len = std::size_t(p[2]) << 8 | p[3];
  else if (version == 6 && p.size() >= 40) len = 40 + (std::size_t(p[4]) << 8 | p[5]);
  else return std::nullopt;
  if (len > p.size() || len < (version == 4 ? 20u : 40u)) return std::nullopt;
  return len;
}

}  // namespace

// hs_ and stamper_ are built from cfg_, so cfg_ must be declared before them.
Peer::Peer(PeerConfig cfg)
    : cfg_(std::move(cfg)), hs_(cfg_.local, cfg_.peerPub, cfg_.psk), stamper_(cfg_.peerPub) {}

std::uint32_t Peer::NewIndex() {
  std::uint32_t v = 0;
  if (!crypto::RandomBytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v})) v = 0x6a09e667;
  return v;
}

bool Peer::Usable(const std::optional<Keypair>& kp, Clock::time_point now) const {
  return kp && now - kp->Created() < kRejectAfterTime && kp->SendCounter() < kRejectAfterMessages;
}

bool Peer::Established(Clock::time_point now) const { return Usable(current_, now); }

bool Peer::OwnsIndex(std::uint32_t index) const {
  for (const auto* kp : {&current_, &next_, &previous_})
    if (*kp && (*kp)->LocalIndex() == index) return true;
  return false;
}

// Data and keep-alives pass through here. Handshake messages go straight to out, so they don't
// postpone a keep-alive.
void Peer::Emit(Bytes wire, Clock::time_point now, Out& out) {
  out.datagrams.push_back(std::move(wire));
  lastSent_ = now;
}

// Packets pass through the queue even when keys are ready, which keeps them in order. A full queue
// loses its oldest packet.
void Peer::Send(ByteSpan packet, Clock::time_point now, Out& out) {
  if (queue_.size() >= kMaxQueued) {
    queue_.pop_front();
    ++dropped_;
  }
  queue_.emplace_back(packet.begin(), packet.end());
  if (!firstUnanswered_) firstUnanswered_ = now;
  // Only the side that initiated the keys renews them, so the two ends don't both start at once.
  // Sending under the old keys goes on meanwhile, until they are 180 s old.
  const bool stale = current_ && current_->Initiator() &&
                     (now - current_->Created() >= kRekeyAfterTime ||
                      current_->SendCounter() >= kRekeyAfterMessages);
  if (cfg_.initiates && !attemptStarted_ && (!Usable(current_, now) || stale)) StartHandshake(now, out);
  Flush(now, out);
}

void Peer::Flush(Clock::time_point now, Out& out) {
  // Checked again for each packet because every successful Seal uses up a counter.
  while (!queue_.empty() && Usable(current_, now)) {
    auto wire = current_->Seal(queue_.front(), cfg_.obf.h4);
    queue_.pop_front();
    if (wire) Emit(std::move(*wire), now, out);
  }
}

void Peer::StartHandshake(Clock::time_point now, Out& out) {
  // Retries don't move this, so an attempt is given up 90 s after it began.
  attemptStarted_ = now;
  SendInitiation(now, out);
}

void Peer::SendInitiation(Clock::time_point now, Out& out) {
  auto m = hs_.Create(NewIndex(), Tai64nNow());
  // Set before the result is checked, so Tick retries a failed Create after 5 s and not on its
  // next call.
  lastInit_ = now;
  if (!m) return;
  for (auto& junk : JunkPackets(cfg_.obf)) out.datagrams.push_back(std::move(junk));
  auto wire = EncodeInitiation(*m, cfg_.obf.h1);
  // Stamped before framing: the MACs cover the bare message, not the padding.
  stamper_.Stamp(wire, now);
  out.datagrams.push_back(Frame(wire, cfg_.obf.s1));
}

void Peer::Receive(ByteSpan datagram, Clock::time_point now, Out& out) {
  auto f = Classify(datagram, cfg_.obf);
  if (!f) {
    ++dropped_;
    return;
  }
  switch (f->kind) {
    case Kind::kInitiation: return OnInitiation(f->msg, now, out);
    case Kind::kResponse: return OnResponse(f->msg, now, out);
    case Kind::kCookieReply: return OnCookie(f->msg, now);
    case Kind::kTransport: return OnData(f->msg, now, out);
  }
}

void Peer::OnInitiation(ByteSpan msg, Clock::time_point now, Out& out) {
  auto m = DecodeInitiation(msg);
  if (!m || !CheckMac1(msg, cfg_.local.pub)) return void(++dropped_);
  auto in = ConsumeInitiation(cfg_.local, *m);
  // Only our one peer, and only a timestamp newer than the last one accepted (a replayed
  // initiation would otherwise reset the session).
  if (!in || in->peerStatic != cfg_.peerPub ||
      (lastTimestamp_ && std::memcmp(in->timestamp.data(), lastTimestamp_->data(), 12) <= 0))
    return void(++dropped_);
  auto answer = Respond(*in, cfg_.psk, NewIndex());
  if (!answer) return void(++dropped_);
  // Recorded only once an answer exists, so a failed Respond lets the same initiation be tried
  // again. current_ goes on sending until OnData sees traffic under next_.
  lastTimestamp_ = in->timestamp;
  next_.emplace(answer->second, now);
  auto wire = EncodeResponse(answer->first, cfg_.obf.h2);
  stamper_.Stamp(wire, now);
  out.datagrams.push_back(Frame(wire, cfg_.obf.s2));
}

void Peer::OnResponse(ByteSpan msg, Clock::time_point now, Out& out) {
  auto m = DecodeResponse(msg);
  if (!m || !CheckMac1(msg, cfg_.local.pub)) return void(++dropped_);
  auto keys = hs_.Consume(*m);
  if (!keys) return void(++dropped_);
  Install(*keys, now);
  attemptStarted_.reset();
  // Read before Flush empties the queue; queued data would itself confirm the keys.
  const bool idle = queue_.empty();
  Flush(now, out);
  // The responder uses the new keys only once it has seen data under them.
  if (idle) {
    if (auto ka = current_->Seal({}, cfg_.obf.h4)) Emit(std::move(*ka), now, out);
  }
}

void Peer::Install(const TransportKeys& keys, Clock::time_point now) {
  // Kept so that packets already on their way under the old keys can still be opened.
  previous_ = std::move(current_);
  current_.emplace(keys, now);
  ++handshakes_;
}

// The cookie is only stored here; the next message stamped while it is fresh carries it in mac2.
void Peer::OnCookie(ByteSpan msg, Clock::time_point now) {
  auto m = DecodeCookieReply(msg);
  if (!m || !stamper_.ConsumeCookieReply(*m, now)) ++dropped_;
}

void Peer::OnData(ByteSpan msg, Clock::time_point now, Out& out) {
  auto h = DecodeTransportHeader(msg);
  if (!h) return void(++dropped_);
  std::optional<Keypair>* slot = nullptr;
  for (auto* kp : {&current_, &next_, &previous_})
    if (*kp && (*kp)->LocalIndex() == h->receiver && now - (*kp)->Created() < kRejectAfterTime) slot = kp;
  if (!slot) return void(++dropped_);
  auto pt = (*slot)->Open(*h, msg);
  if (!pt) return void(++dropped_);
  // Data under next_ proves that the initiator has the keys. A moved-from optional still holds a
  // value, so without the reset next_ would go on matching this index.
  if (slot == &next_) {
    previous_ = std::move(current_);
    current_ = std::move(next_);
    next_.reset();
    ++handshakes_;
    Flush(now, out);
  }
  firstUnanswered_.reset();
  // Returning before lastReceived_ is set matters: if keep-alives counted, two idle peers would
  // answer each other endlessly.
  if (pt->empty()) return;  // keep-alive
  lastReceived_ = now;
  auto len = IpLength(*pt);
  if (!len) return void(++dropped_);
  pt->resize(*len);
  out.packets.push_back(std::move(*pt));
}

void Peer::Tick(Clock::time_point now, Out& out) {
  if (attemptStarted_) {
    if (now - *attemptStarted_ >= kRekeyAttemptTime) {
      // Clearing firstUnanswered_ and the queue keeps them from starting a new attempt further
      // down in this same call.
      attemptStarted_.reset();
      firstUnanswered_.reset();
      dropped_ += queue_.size();
      queue_.clear();
    } else if (!lastInit_ || now - *lastInit_ >= kRekeyTimeout) {
      SendInitiation(now, out);
    }
  }
  // Traffic is refused from 180 s on, but keypairs stay until 540 s, so an expired one can still
  // count as aging below.
  for (auto* kp : {&current_, &next_, &previous_})
    if (*kp && now - (*kp)->Created() >= 3 * kRejectAfterTime) kp->reset();
  if (cfg_.initiates && !attemptStarted_) {
    const bool silent = firstUnanswered_ && now - *firstUnanswered_ >= kKeepaliveTimeout + kRekeyTimeout;
    const bool aging = current_ && current_->Initiator() && now - current_->Created() >= kRekeyAfterTime;
    if (silent || aging || (!queue_.empty() && !Usable(current_, now))) {
      firstUnanswered_.reset();
      StartHandshake(now, out);
    }
  }
  if (!Established(now)) return;
  // Data received at 0 s with nothing sent since brings one keep-alive at 10 s; Emit then moves
  // lastSent_ past it.
  const bool owesReply = lastReceived_ && (!lastSent_ || *lastSent_ < *lastReceived_) &&
                         now - *lastReceived_ >= kKeepaliveTimeout;
  const bool persistent = cfg_.persistentKeepalive.count() > 0 &&
                          (!lastSent_ || now - *lastSent_ >= cfg_.persistentKeepalive);
  if (owesReply || persistent) {
    if (auto ka = current_->Seal({}, cfg_.obf.h4)) Emit(std::move(*ka), now, out);
  }
}

PeerTable::PeerTable(Identity local, Obfuscation obf) : local_(local), obf_(obf), cookies_(local.pub) {}

// Adding a key twice keeps the first entry, psk included. unique_ptr holds each Peer in place as
// the vector grows, so pointers from Find and Receive survive later additions.
void PeerTable::Add(const Key32& peerPub, const Key32& psk) {
  if (Find(peerPub)) return;
  peers_.push_back(std::make_unique<Peer>(PeerConfig{local_, peerPub, psk, obf_, false}));
}

Peer* PeerTable::Find(const Key32& peerPub) {
  for (auto& p : peers_)
    if (p->PeerKey() == peerPub) return p.get();
  return nullptr;
}

// out may hold a cookie reply even when the result is nullptr, so callers must send its contents
// in either case.
Peer* PeerTable::Receive(ByteSpan datagram, Clock::time_point now, Peer::Out& out, ByteSpan source) {
  auto f = Classify(datagram, obf_);
  if (!f) return nullptr;
  if (underLoad_ && (f->kind == Kind::kInitiation || f->kind == Kind::kResponse)) {
    // A valid mac1 first (no answers to noise), then a mac2 under this source's cookie.
    if (!CheckMac1(f->msg, local_.pub)) return nullptr;
    if (!cookies_.CheckMac2(f->msg, source, now)) {
      const std::uint32_t sender = GetLe32(f->msg.data() + 4);
      const auto reply = EncodeCookieReply(cookies_.MakeReply(f->msg, sender, source, now), obf_.h3);
      out.datagrams.emplace_back(reply.begin(), reply.end());
      return nullptr;
    }
  }
  Peer* who = nullptr;
  if (f->kind == Kind::kInitiation) {
    // Opened once here to learn who it is; the peer opens it again for itself.
    auto m = DecodeInitiation(f->msg);
    if (!m || !CheckMac1(f->msg, local_.pub)) return nullptr;
    auto in = ConsumeInitiation(local_, *m);
    if (in) who = Find(in->peerStatic);
  } else if (f->msg.size() >= 8) {
    const std::uint32_t index = GetLe32(f->msg.data() + (f->kind == Kind::kResponse ? 8 : 4));
    for (auto& p : peers_)
      if (p->OwnsIndex(index)) who = p.get();
  }
  if (who) who->Receive(datagram, now, out);
  return who;
}

void PeerTable::Tick(Clock::time_point now, const std::function<void(Peer&, Peer::Out&)>& sink) {
  for (auto& p : peers_) {
    // A fresh Out for each peer lets sink tell whose output it is handed.
    Peer::Out out;
    p->Tick(now, out);
    if (!out.datagrams.empty() || !out.packets.empty()) sink(*p, out);
  }
}

}  // namespace orvane::wg
