// The REALITY client handshake: seal the authenticator into a browser-shaped ClientHello, run the
// handshake, and accept only a server that proved the shared key.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/x25519.h"
#include "tessik/common/log/logging.h"
#include "tessik/transport/internet/dial.h"
#include "tessik/transport/internet/reality/reality.h"

namespace tessik::internet::reality {

namespace asio = boost::asio;
namespace tls = orvane::tls;
namespace crypto = orvane::crypto;

namespace {

constexpr std::string_view kModule = "transport/internet/reality";

std::string hexOf(std::span<const std::uint8_t> b) {
  // Go's %v of a byte slice: "[26 3 27 0 ...]".
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) s += (i ? " " : "") + std::to_string(b[i]);
  return s + "]";
}

// The X25519 key pair of the hello's share: a pure X25519 share first, else the hybrid's half.
std::optional<crypto::X25519KeyPair> x25519Share(const tls::ClientHelloState& hello) {
  for (std::uint16_t g : {tls::group::kX25519, tls::group::kX25519MlKem768}) {
    const auto* k = hello.FindKeyShare(g);
    if (!k || k->x25519Private().size() != 32 || k->x25519Public().size() != 32) continue;
    crypto::X25519KeyPair kp;
    std::copy_n(k->x25519Private().begin(), 32, kp.privateKey.begin());
    std::copy_n(k->x25519Public().begin(), 32, kp.publicKey.begin());
    return kp;
  }
  return std::nullopt;
}

Error tlsError(const tls::Error& e) { return Error::New(e.message); }

}  // namespace

std::array<std::uint8_t, 16> SessionIdPlaintext(std::uint32_t unixTime, const std::array<std::uint8_t, 8>& shortId) {
  std::array<std::uint8_t, 16> p{26, 3, 27, 0};
  p[4] = static_cast<std::uint8_t>(unixTime >> 24);
  p[5] = static_cast<std::uint8_t>(unixTime >> 16);
  p[6] = static_cast<std::uint8_t>(unixTime >> 8);
  p[7] = static_cast<std::uint8_t>(unixTime);
  std::copy(shortId.begin(), shortId.end(), p.begin() + 8);
  return p;
}

Result<Key32> SealHello(tls::ClientHelloState& hello, const tls::Fingerprint& fp, const config::RealityConfig& config,
                        std::uint32_t unixTime) {
  // The session id field is always 32 bytes here, whatever the fingerprint put there.
  const std::array<std::uint8_t, 32> zeros{};
  if (!hello.SetSessionId(zeros)) {
    hello.hello.sessionId.assign(32, 0);
    hello.Serialize();
  }
  auto plain = SessionIdPlaintext(unixTime, config.ShortId);
  if (config.PublicKey.size() != 32) return Error::New("REALITY: publicKey == nil").AtError();
  auto priv = x25519Share(hello);
  if (!priv)
    return Error::New("Current fingerprint ", fp.client, fp.version,
                      " does not support TLS 1.3, REALITY handshake cannot establish.")
        .AtError();
  auto shared = crypto::X25519Derive(*priv, config.PublicKey);
  crypto::SecureZero(priv->privateKey);
  if (!shared) return Error::New("REALITY: SharedKey == nil").AtError();
  const auto& random = hello.hello.random;
  auto key = crypto::Hkdf(crypto::HashAlg::kSha256, std::span(random).first(20), *shared,
                          crypto::AsBytes("REALITY"), 32);
  crypto::SecureZero(*shared);
  if (!key) return Error::New("REALITY: key derivation failed").AtError();
  Key32 authKey;
  std::copy(key->begin(), key->end(), authKey.begin());
  crypto::SecureZero(*key);
  // The whole hello, its session id still zero, is the additional data.
  auto sealed = crypto::AeadSeal(crypto::AeadAlg::kAes256Gcm, authKey, std::span(random).last(12), hello.raw, plain);
  if (!sealed || sealed->size() != 32 || !hello.SetSessionId(*sealed))
    return Error::New("REALITY: failed to seal the session id").AtError();
  return authKey;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> UClient(session::Context ctx, std::shared_ptr<Connection> conn,
                                                              std::shared_ptr<const config::RealityConfig> shared,
                                                              net::Destination dest) {
  const config::RealityConfig& config = *shared;
  const std::string localAddr = conn->LocalAddr().NetAddr();
  std::string serverName = config.ServerName.empty() ? dest.address.String() : config.ServerName;
  // An IPv6 literal prints in brackets; the TLS name is the bare literal.
  if (serverName.size() > 2 && serverName.front() == '[' && serverName.back() == ']')
    serverName = serverName.substr(1, serverName.size() - 2);

  auto fail = [&conn](Error e) -> Result<std::shared_ptr<Connection>> {
    conn->Close();
    return e;
  };
  const tls::Fingerprint* fp = tls::LookupFingerprint(config.Fingerprint);
  if (!fp) co_return fail(Error::New("REALITY: failed to get fingerprint").AtError());
  auto built = tls::BuildFingerprintHello(*fp, serverName);
  if (!built) co_return fail(tlsError(built.error()));

  const auto now = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (config.Show) {
    auto plain = SessionIdPlaintext(now, config.ShortId);
    // The short id is a credential: only the public part of the plaintext is shown.
    std::printf("REALITY localAddr: %s\thello.SessionId[:16]: %s\n", localAddr.c_str(),
                hexOf(std::span(plain).first(8)).c_str());
  }
  auto authKey = SealHello(built->hello, *fp, config, now);
  if (!authKey.Ok()) co_return fail(authKey.error());

  asio::ip::tcp::socket* raw = conn->RawSocket();
  if (!raw) co_return fail(Error::New("REALITY: the transport gave no TCP socket"));

  auto uconn = std::make_shared<UConn>(nullptr, shared, serverName);
  uconn->authKey_ = *authKey;
  static const tls::TrustStore& trust = *new tls::TrustStore(tls::TrustStore::System());

  tls::ClientConfig tc;
  tc.serverName = serverName;
  tc.verifyCertificate = false;  // VerifyPeerCertificate decides
  tc.onHelloRetry = built->onHelloRetry;
  tc.alpsSettings = built->alpsSettings;
  UConn* self = uconn.get();
  tc.onPeerCertificate = [self, localAddr](const tls::PeerCertificateInfo& info) {
    PeerCheck check{*self->config_, self->serverName_, self->authKey_, trust, localAddr};
    return VerifyPeerCertificate(check, info, self->verified_);
  };
  auto engine = tls::Connection::Client(std::move(tc), std::move(built->hello));
  if (!engine) co_return fail(tlsError(engine.error()));
  uconn->stream_ = std::make_unique<tls::TlsStream>(std::move(*raw), std::move(*engine));
  conn->Close();  // the socket now belongs to the TLS stream

  // A cancelled session closes the socket, which ends the handshake.
  if (ctx.cancel) {
    std::weak_ptr<UConn> weak = uconn;
    ctx.cancel->OnClose([weak] {
      if (auto c = weak.lock()) c->Close();
    });
  }
  // The hello took its key shares from the reserve; the reserve's new ones are made once the
  // hello is on its way (the handshake's first write goes out before this runs), while the
  // server works on its answer.
  asio::post(co_await asio::this_coro::executor, [] { tls::RefillKeyShareReserve(); });
  tls::Status hs = co_await uconn->stream_->Handshake();
  if (!hs) {
    uconn->Close();
    co_return tlsError(hs.error());
  }
  uconn->handshakeDone_ = true;
  if (config.Show) std::printf("REALITY localAddr: %s\tuConn.Verified: %s\n", localAddr.c_str(), uconn->verified_ ? "true" : "false");
  if (uconn->verified_) co_return std::shared_ptr<Connection>(uconn);

  log::LogAt(Severity::Error, &ctx, kModule,
             Error::New("REALITY: received real certificate (potential MITM or redirection)"));
  StartSpider(uconn, localAddr);
  std::int64_t delay = RandomBetween(std::clamp<std::int64_t>(config.SpiderY[8], 0, 10000),
                                     std::clamp<std::int64_t>(config.SpiderY[9], 0, 10000));
  if (delay > 0) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, std::chrono::milliseconds(delay));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return Error::New("REALITY: processed invalid connection").AtWarning();
}

void RegisterClient() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterSecurityClient("reality", [](session::Context ctx, std::shared_ptr<Connection> conn,
                                         const MemoryStreamConfig& settings,
                                         net::Destination dest) -> asio::awaitable<ConnResult> {
      // A coroutine of its own, so the settings (shared, not copied) outlive the handshake.
      auto cfg = settings.SecuritySettings ? settings.SecuritySettings : std::make_shared<const config::RealityConfig>();
      co_return co_await UClient(std::move(ctx), std::move(conn), std::move(cfg), std::move(dest));
    });
  });
}

}  // namespace tessik::internet::reality
