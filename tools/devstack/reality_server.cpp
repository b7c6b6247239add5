// The REALITY tunnel server of the test world.
#include "reality_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/aead.h"
#include "crypto/encoding.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/keys.h"
#include "crypto/mldsa65.h"
#include "crypto/x25519.h"
#include "pki.h"
#include "thread_set.h"
#include "tls/connection.h"
#include "tls/messages.h"

namespace devstack {

namespace tls = orvane::tls;
namespace crypto = orvane::crypto;

namespace {

constexpr std::size_t kMaxFirstFlight = 64 * 1024;

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Copies both ways until both directions ended (each end passed on as a half-close).
void relay(int a, int b) {
  std::thread back([a, b] {
    std::uint8_t buf[16384];
    for (;;) {
      ssize_t n = ::recv(b, buf, sizeof buf, 0);
      if (n <= 0 || !writeAll(a, buf, static_cast<std::size_t>(n))) break;
    }
    ::shutdown(a, SHUT_WR);
  });
  std::uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::recv(a, buf, sizeof buf, 0);
    if (n <= 0 || !writeAll(b, buf, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(b, SHUT_WR);
  back.join();
}

// A self-signed Ed25519 certificate whose signature field is replaced by HMAC-SHA512(authKey, public key).
// With `extension`: that value as the certificate's first (and only) extension.
std::optional<std::vector<std::uint8_t>> realityCertificate(const crypto::PrivateKey& key, const std::string& name,
                                                            const std::array<std::uint8_t, 32>& authKey,
                                                            const std::vector<std::uint8_t>* extension = nullptr) {
  auto pub = key.Public().RawEd25519();
  if (!pub) return std::nullopt;
  X509* x = X509_new();
  std::optional<std::vector<std::uint8_t>> out;
  if (x && extension) {
    ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.59735.1", 1);  // any private number: clients read it by position
    X509_EXTENSION* e = v && oid && ASN1_OCTET_STRING_set(v, extension->data(), static_cast<int>(extension->size()))
                            ? X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, v)
                            : nullptr;
    if (e) X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(v);
  }
  if (x) {
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_set_pubkey(x, key.Get());
    if (X509_sign(x, key.Get(), nullptr) > 0) {
      int len = i2d_X509(x, nullptr);
      if (len > 64) {
        std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
        unsigned char* p = der.data();
        i2d_X509(x, &p);
        // An Ed25519 signature is the last 64 bytes of the certificate (the BIT STRING's content).
        auto mac = crypto::Hmac(crypto::HashAlg::kSha512, authKey, *pub);
        std::copy(mac.begin(), mac.end(), der.end() - 64);
        out = std::move(der);
      }
    }
    X509_free(x);
  }
  return out;
}

// The decrypted stream of an accepted connection. One thread may read while another writes:
// the engine is guarded, and socket sends keep the engine's output order. Records are decrypted
// straight into the reader's buffer, one at a time until the stream is known to stay inside the
// layer, so a flow that leaves the TLS layer finds every byte after its last record still
// undecrypted. The socket is read straight into the engine's input, without blocking while the
// engine is held: a reader that finds nothing waits for the socket outside the locks.
class TlsByteStream final : public ByteStream {
 public:
  TlsByteStream(int fd, std::unique_ptr<tls::Connection> c) : fd_(fd), c_(std::move(c)) {}

  long Read(std::uint8_t* out, std::size_t n) override {
    for (;;) {
      if (rawReads_) return recvSome(out, n);
      enum { kRetry, kWait, kDone } next = kRetry;
      long result = 0;
      {
        std::lock_guard send(sendMu_);
        tls::Bytes output;
        {
          std::lock_guard lock(mu_);
          if (c_->readable() == 0 && c_->error()) return -1;
          if (c_->readable() == 0 && c_->peerClosed()) return 0;
          if (c_->readable() > 0 || c_->BytesNeeded() == 0) {
            std::span<std::uint8_t> into(out, n);
            auto got = c_->ReadV(std::span(&into, 1));
            output = c_->TakeOutput();
            result = got ? static_cast<long>(*got) : -1;
            next = result != 0 ? kDone : kRetry;  // 0: a record that held no data (a ticket, an alert)
          } else {
            std::span<std::uint8_t> room = c_->InputRoom(kSocketRead);
            ssize_t got = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
            if (got > 0) {
              c_->CommitInput(static_cast<std::size_t>(got));
            } else if (got == 0) {
              return 0;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
              next = kWait;
            } else if (errno != EINTR) {
              return -1;
            }
          }
        }
        if (!output.empty()) writeAll(fd_, output.data(), output.size());
      }
      if (next == kDone) return result;
      if (next == kWait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
      }
    }
  }
  void ReadsStayInLayer() override {
    std::lock_guard lock(mu_);
    c_->SetReadAhead(true);
  }
  bool WriteAll(const std::uint8_t* data, std::size_t n) override {
    std::lock_guard send(sendMu_);
    if (rawWrites_) return writeAll(fd_, data, n);
    tls::Bytes output;
    {
      std::lock_guard lock(mu_);
      if (!c_->Write(std::span(data, n))) return false;
      output = c_->TakeOutput();
    }
    return writeAll(fd_, output.data(), output.size());
  }
  void CloseWrite() override {
    std::lock_guard send(sendMu_);
    tls::Bytes output;
    {
      std::lock_guard lock(mu_);
      c_->Close();  // writes nothing once the writes have left the layer
      output = c_->TakeOutput();
    }
    writeAll(fd_, output.data(), output.size());
    ::shutdown(fd_, SHUT_WR);
  }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

  std::vector<std::uint8_t> LeaveReads() override {
    std::lock_guard lock(mu_);
    std::vector<std::uint8_t> rest = c_->TakeUnreadPlaintext();
    tls::Bytes undecrypted = c_->TakeUndecrypted();
    rest.insert(rest.end(), undecrypted.begin(), undecrypted.end());
    rawReads_ = true;
    return rest;
  }
  void LeaveWrites() override {
    std::lock_guard send(sendMu_);
    std::lock_guard lock(mu_);
    c_->DetachWrites();
    rawWrites_ = true;
  }

 private:
  long recvSome(std::uint8_t* out, std::size_t n) {
    for (;;) {
      ssize_t got = ::recv(fd_, out, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got < 0 ? -1 : static_cast<long>(got);
    }
  }

  static constexpr std::size_t kSocketRead = 65536;

  int fd_;
  std::unique_ptr<tls::Connection> c_;
  std::mutex mu_, sendMu_;
  bool rawReads_ = false;   // the reading thread's own
  bool rawWrites_ = false;  // under sendMu_
};

}  // namespace

bool ParseFirstFlight(const std::vector<std::uint8_t>& raw, std::vector<std::uint8_t>& msg, bool& need) {
  msg.clear();
  need = false;
  std::size_t at = 0;
  for (;;) {
    if (msg.size() >= 4) {
      std::size_t want = 4 + (std::size_t(msg[1]) << 16 | std::size_t(msg[2]) << 8 | msg[3]);
      if (msg[0] != 1 || want > kMaxFirstFlight) return false;
      if (msg.size() >= want) {
        msg.resize(want);  // anything after the hello stays with the handshake
        return true;
      }
    }
    if (raw.size() < at + 5) {
      need = raw.size() < kMaxFirstFlight;
      return false;
    }
    std::size_t len = std::size_t(raw[at + 3]) << 8 | raw[at + 4];
    if (raw[at] != 22 || len == 0 || len > 16384 + 256) return false;
    if (raw.size() < at + 5 + len) {
      need = raw.size() < kMaxFirstFlight;
      return false;
    }
    msg.insert(msg.end(), raw.begin() + static_cast<long>(at + 5), raw.begin() + static_cast<long>(at + 5 + len));
    at += 5 + len;
  }
}

bool ReadFirstFlight(int fd, std::vector<std::uint8_t>& raw, std::vector<std::uint8_t>& msg) {
  for (;;) {
    bool need = false;
    if (ParseFirstFlight(raw, msg, need)) return true;
    if (!need) return false;
    std::uint8_t buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    raw.insert(raw.end(), buf, buf + n);
  }
}

HelloVerdict CheckRealityHello(const std::uint8_t* msg, std::size_t len, const RealityServerOptions& o,
                               std::int64_t now, const crypto::X25519KeyPair* own) {
  HelloVerdict v;
  if (len < 4 + 2 + 32 + 1 + 32 || msg[0] != 1) return v.refused = "not a ClientHello", v;
  auto ch = tls::ParseClientHello(std::span(msg + 4, len - 4));
  if (!ch) return v.refused = "malformed ClientHello", v;
  if (ch->sessionId.size() != 32) return v.refused = "session id is not 32 bytes", v;
  const tls::Extension* ks = ch->Find(tls::ext::kKeyShare);
  if (!ks) return v.refused = "no key share", v;
  auto shares = tls::ParseClientKeyShares(ks->data);
  if (!shares) return v.refused = "malformed key share", v;
  std::optional<std::span<const std::uint8_t>> peer;
  for (const auto& s : *shares) {
    if (s.group == tls::group::kX25519 && s.key.size() == 32) peer = std::span(s.key);
    if (!peer && s.group == tls::group::kX25519MlKem768 && s.key.size() == 1184 + 32)
      peer = std::span(s.key).last(32);
  }
  if (!peer) return v.refused = "no X25519 share", v;
  auto shared = own ? crypto::X25519Derive(*own, *peer) : crypto::X25519Derive(o.privateKey, *peer);
  if (!shared) return v.refused = "no shared key", v;
  auto key = crypto::Hkdf(crypto::HashAlg::kSha256, std::span(ch->random).first(20), *shared,
                          crypto::AsBytes("REALITY"), 32);
  if (!key) return v.refused = "key derivation", v;
  std::vector<std::uint8_t> aad(msg, msg + len);
  std::fill(aad.begin() + 39, aad.begin() + 39 + 32, 0);
  auto plain = crypto::AeadOpen(crypto::AeadAlg::kAes256Gcm, *key, std::span(ch->random).last(12), aad, ch->sessionId);
  if (!plain || plain->size() != 16) return v.refused = "session id does not open", v;
  if (!std::equal(o.version.begin(), o.version.end(), plain->begin())) return v.refused = "client version", v;
  std::int64_t t = std::int64_t((*plain)[4]) << 24 | (*plain)[5] << 16 | (*plain)[6] << 8 | (*plain)[7];
  // The client sends the time truncated to 32 bits; compare in that space.
  std::int64_t diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(t - (now & 0xffffffff)));
  if (diff > o.maxTimeDiffSeconds || diff < -o.maxTimeDiffSeconds) return v.refused = "stale time", v;
  bool known = false;
  for (const auto& id : o.shortIds) known |= std::equal(id.begin(), id.end(), plain->begin() + 8);
  if (!known) return v.refused = "unknown short id", v;
  std::copy(key->begin(), key->end(), v.authKey.begin());
  return v;
}

struct RealityServer::State {
  RealityServerOptions options;
  int listenFd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0}, relayed{0};
  std::mutex mu;
  std::set<int> open;  // connections being served
  ThreadSet threads;
  std::thread acceptThread;
  // Made once at start, as a server holding its keys would: the Ed25519 key every connection's
  // certificate carries (each hello's HMAC still binds it to that hello's key), the certificate
  // around it with its signature field to be overwritten, and the ML-DSA-65 key from its seed.
  std::optional<crypto::X25519KeyPair> agreementKey;  // the hellos' X25519 key, both halves
  std::optional<crypto::PrivateKey> certKey;
  std::array<std::uint8_t, 32> certPublic{};
  std::vector<std::uint8_t> certTemplate;
  std::optional<crypto::MlDsaKeyPair> mldsa;
  // X25519 pairs for the answers' key shares, made before their hellos come (each used once):
  // refilled after a connection ends, so a new connection's hello finds one ready.
  std::mutex reserveMu;
  std::vector<crypto::X25519KeyPair> reserve;
};

namespace {

constexpr std::size_t kReserve = 2;

void refillReserve(RealityServer::State& st) {
  for (;;) {
    {
      std::lock_guard lock(st.reserveMu);
      if (st.reserve.size() >= kReserve) return;
    }
    auto kp = crypto::X25519Generate();
    std::lock_guard lock(st.reserveMu);
    st.reserve.push_back(kp);
    crypto::SecureZero(kp.privateKey);
  }
}

void handle(const std::shared_ptr<RealityServer::State>& st, int fd) {
  const RealityServerOptions& o = st->options;
  timeval tv{30, 0};  // a peer that never finishes its hello does not hold the thread forever
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<std::uint8_t> raw, msg;
  if (!ReadFirstFlight(fd, raw, msg)) return;
  if (o.onHello) o.onHello(raw);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count() +
                   o.clockSkewSeconds;
  HelloVerdict verdict = CheckRealityHello(msg.data(), msg.size(), o, now, st->agreementKey ? &*st->agreementKey : nullptr);
  tv = {0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!verdict.refused.empty()) {
    ++st->relayed;
    int site = o.realSitePort ? connectLoopback(o.realSitePort) : -1;
    if (site < 0) return;
    if (writeAll(site, raw.data(), raw.size())) relay(fd, site);
    ::close(site);
    return;
  }

  std::vector<std::uint8_t> der = st->certTemplate;
  auto mac = crypto::Hmac(crypto::HashAlg::kSha512, verdict.authKey, st->certPublic);
  std::copy(mac.begin(), mac.end(), der.end() - 64);  // the signature field: the last 64 bytes
  auto creds = std::make_shared<tls::ServerCredentials>(tls::ServerCredentials{{std::move(der)}, st->certKey->Share()});
  tls::ServerConfig cfg;
  cfg.credentials = creds;
  {
    std::lock_guard lock(st->reserveMu);
    if (!st->reserve.empty()) {
      cfg.x25519 = st->reserve.back();
      crypto::SecureZero(st->reserve.back().privateKey);
      st->reserve.pop_back();
    }
  }
  if (st->mldsa) {
    // The extension signs both hellos, so the certificate is made once the ServerHello exists.
    cfg.onServerHello = [&s = *st, authKey = verdict.authKey](tls::ByteSpan ch, tls::ByteSpan sh)
        -> tls::Result<std::shared_ptr<const tls::ServerCredentials>> {
      crypto::HmacCtx mac(crypto::HashAlg::kSha512, authKey);
      mac.Update(s.certPublic);
      mac.Update(ch);
      mac.Update(sh);
      auto sig = crypto::MlDsa65Sign(s.mldsa->secretKey, mac.Current());
      auto der = sig ? realityCertificate(*s.certKey, s.options.certificateName, authKey, &*sig) : std::nullopt;
      if (!der) return tls::MakeError(tls::AlertDescription::kInternalError, "no certificate");
      return std::shared_ptr<const tls::ServerCredentials>(std::make_shared<tls::ServerCredentials>(
          tls::ServerCredentials{{std::move(*der)}, s.certKey->Share()}));
    };
  }
  auto c = tls::Connection::Server(std::move(cfg));
  c->Feed(raw);
  for (;;) {
    bool ok = static_cast<bool>(c->Process());
    tls::Bytes out = c->TakeOutput();
    if (!writeAll(fd, out.data(), out.size()) || !ok) return;
    if (c->handshakeDone()) break;
    std::uint8_t buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    c->Feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
  }
  ++st->accepted;
  TlsByteStream stream(fd, std::move(c));
  if (o.serve) o.serve(stream);
  stream.CloseWrite();
}

void acceptLoop(std::shared_ptr<RealityServer::State> st) {
  while (!st->stopping) {
    int fd = ::accept4(st->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (st->stopping) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(st->mu);
      if (st->stopping) {
        ::close(fd);
        break;
      }
      st->open.insert(fd);
    }
    st->threads.Start([st, fd] {
      handle(st, fd);
      {
        std::lock_guard lock(st->mu);
        ::close(fd);
        st->open.erase(fd);
      }
      refillReserve(*st);
    });
  }
  ::close(st->listenFd);
}

}  // namespace

RealityServer::~RealityServer() { stop(); }

int RealityServer::accepted() const { return st_ ? st_->accepted.load() : 0; }
int RealityServer::relayed() const { return st_ ? st_->relayed.load() : 0; }

bool RealityServer::start(RealityServerOptions options, std::uint16_t port, std::string& err) {
  st_ = std::make_shared<State>();
  st_->options = std::move(options);
  st_->agreementKey = crypto::X25519FromPrivate(st_->options.privateKey);
  st_->certKey = crypto::PrivateKey::GenerateEd25519();
  auto certPublic = st_->certKey->Public().RawEd25519();
  auto der = realityCertificate(*st_->certKey, st_->options.certificateName, {});
  if (!certPublic || certPublic->size() != 32 || !der) {
    err = "cannot make the Ed25519 certificate";
    st_.reset();
    return false;
  }
  std::copy(certPublic->begin(), certPublic->end(), st_->certPublic.begin());
  st_->certTemplate = std::move(*der);
  refillReserve(*st_);
  if (st_->options.mldsa65Seed.size() == 32) {
    st_->mldsa = crypto::MlDsa65KeyFromSeed(st_->options.mldsa65Seed);
    if (!st_->mldsa) {
      err = "no ML-DSA-65 key from the seed";
      st_.reset();
      return false;
    }
  }
  int fd = st_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    err = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    ::close(fd);
    st_.reset();
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  st_->acceptThread = std::thread(acceptLoop, st_);
  return true;
}

void RealityServer::stop() {
  if (!st_ || st_->stopping.exchange(true)) return;
  ::shutdown(st_->listenFd, SHUT_RDWR);
  st_->acceptThread.join();
  {
    // Connections end promptly once their sockets are shut.
    std::lock_guard lock(st_->mu);
    for (int fd : st_->open) ::shutdown(fd, SHUT_RDWR);
  }
  st_->threads.JoinAll();
}

bool realityKey(const std::string& stateDir, const std::string& code, std::array<std::uint8_t, 32>& privateKey,
                std::string& publicKey, std::string& err) {
  std::string path = stateDir + "/reality-" + code + ".key";
  std::string rawKey;
  {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    rawKey = s.str();
  }
  std::optional<crypto::X25519KeyPair> kp;
  if (rawKey.size() == 32) kp = crypto::X25519FromPrivate(crypto::AsBytes(rawKey));
  if (!kp) {
    kp = crypto::X25519Generate();
    if (!writePrivateFile(path, std::string(kp->privateKey.begin(), kp->privateKey.end())))
      return err = "cannot write the key " + path, false;
  }
  privateKey = kp->privateKey;
  publicKey = crypto::Base64UrlEncode(kp->publicKey);
  return true;
}

}  // namespace devstack
