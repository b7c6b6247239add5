// SOCKS 4/4a/5 server handshake: replies, outcomes and errors for whole and byte-by-byte input.
#include "tessik/proxy/socks/handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessik::proxy::socks {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes S(std::string_view s) { return Bytes(s.begin(), s.end()); }

HandshakeConfig NoAuth(bool udp = true) {
  HandshakeConfig c;
  c.udpEnabled = udp;
  c.gatewayAddress = net::LocalHostIP();
  c.gatewayPort = 10808;
  c.localAddress = net::Address::IPv4({127, 0, 0, 5});
  return c;
}
HandshakeConfig Password() {
  HandshakeConfig c = NoAuth();
  c.authType = config::SocksAuthType::PASSWORD;
  c.accounts = {{"alice", "s3cret"}};
  return c;
}

// 10808 = 0x2A38
const Bytes kOkReplyGateway = B({5, 0, 0, 1, 127, 0, 0, 1, 0x2A, 0x38});
const Bytes kDomainRequest = Cat({B({5, 1, 0, 3, 11}), S("example.com"), B({0x01, 0xBB})});
const Bytes kCommandRefused = B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});

struct Case {
  const char* name;
  HandshakeConfig config;
  Bytes input;
  ServerHandshake::Status status;
  Bytes reply;
  std::string error;        // when Failed
  std::string destination;  // when Done
  std::string user = "";
  std::size_t trailing = 0;  // payload bytes after the handshake
};

std::vector<Case> Cases() {
  using St = ServerHandshake::Status;
  return {
      {"socks5 offers password and none to a no-auth server", NoAuth(), Cat({B({5, 2, 2, 0}), kDomainRequest}),
       St::Done, Cat({B({5, 0}), kOkReplyGateway}), "", "tcp:example.com:443"},
      {"socks5 offers only password to a no-auth server", NoAuth(), B({5, 1, 2}), St::Failed, B({5, 0xFF}),
       "no matching auth method", ""},
      {"socks5 offers no method at all", NoAuth(), B({5, 0}), St::Failed, B({5, 0xFF}), "no matching auth method",
       ""},
      {"socks5 offers only none to a password server", Password(), B({5, 1, 0}), St::Failed, B({5, 0xFF}),
       "no matching auth method", ""},
      {"socks5 right password", Password(),
       Cat({B({5, 1, 2, 1, 5}), S("alice"), B({6}), S("s3cret"), kDomainRequest}), St::Done,
       Cat({B({5, 2, 1, 0}), kOkReplyGateway}), "", "tcp:example.com:443", "alice"},
      {"socks5 wrong password", Password(), Cat({B({5, 1, 2, 1, 5}), S("alice"), B({6}), S("s3cres")}), St::Failed,
       B({5, 2, 1, 0xFF}), "invalid username or password", ""},
      {"socks5 unknown user", Password(), Cat({B({5, 1, 2, 1, 3}), S("bob"), B({6}), S("s3cret")}), St::Failed,
       B({5, 2, 1, 0xFF}), "invalid username or password", ""},
      {"socks5 password that is a prefix", Password(), Cat({B({5, 1, 2, 1, 5}), S("alice"), B({5}), S("s3cre")}),
       St::Failed, B({5, 2, 1, 0xFF}), "invalid username or password", ""},
      {"socks5 connect to IPv4 with the client's first payload", NoAuth(),
       Cat({B({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 7, 0, 80}), S("GET /")}), St::Done, Cat({B({5, 0}), kOkReplyGateway}),
       "", "tcp:10.0.0.7:80", "", 5},
      {"socks5 connect to IPv6", NoAuth(), Cat({B({5, 1, 0, 5, 1, 0, 4}), Bytes(15, 0), B({1, 0, 53})}), St::Done,
       Cat({B({5, 0}), kOkReplyGateway}), "", "tcp:[::1]:53"},
      {"socks5 resolve extension is a connect", NoAuth(), Cat({B({5, 1, 0, 5, 0xF0, 0, 1, 1, 2, 3, 4, 0, 80})}),
       St::Done, Cat({B({5, 0}), kOkReplyGateway}), "", "tcp:1.2.3.4:80"},
      {"socks5 bind", NoAuth(), B({5, 1, 0, 5, 2, 0}), St::Failed, Cat({B({5, 0}), kCommandRefused}),
       "TCP bind is not supported.", ""},
      {"socks5 udp when disabled", NoAuth(false), B({5, 1, 0, 5, 3, 0}), St::Failed,
       Cat({B({5, 0}), kCommandRefused}), "UDP is not enabled.", ""},
      {"socks5 unknown command", NoAuth(), B({5, 1, 0, 5, 9, 0}), St::Failed, Cat({B({5, 0}), kCommandRefused}),
       "unknown command 9", ""},
      {"socks5 udp associate announces the local end", NoAuth(), B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}),
       St::Done, Cat({B({5, 0}), B({5, 0, 0, 1, 127, 0, 0, 5, 0x2A, 0x38})}), "", "udp:0.0.0.0:0"},
      {"socks5 bad address type", NoAuth(), B({5, 1, 0, 5, 1, 0, 9, 1, 2}), St::Failed, B({5, 0}),
       "failed to read address > unknown address type: 9", ""},
      {"socks4 connect", NoAuth(), Cat({B({4, 1, 0, 80, 1, 2, 3, 4}), S("bob"), B({0})}), St::Done,
       B({0, 90, 0, 0, 0, 0, 0, 0}), "", "tcp:1.2.3.4:80"},
      {"socks4a connect to a name", NoAuth(), Cat({B({4, 1, 1, 0xBB, 0, 0, 0, 1}), B({0}), S("example.com"), B({0})}),
       St::Done, B({0, 90, 0, 0, 0, 0, 0, 0}), "", "tcp:example.com:443"},
      {"socks4 bind", NoAuth(), Cat({B({4, 2, 0, 80, 1, 2, 3, 4, 0})}), St::Failed, B({0, 91, 0, 0, 0, 0, 0, 0}),
       "unsupported command: 2", ""},
      {"socks4 with password auth", Password(), B({4, 1}), St::Failed, B({0, 91, 0, 0, 0, 0, 0, 0}),
       "socks 4 is not allowed when auth is required.", ""},
      {"unknown version", NoAuth(), B({6, 1}), St::Failed, {}, "unknown Socks version: 6", ""},
  };
}

struct Outcome {
  ServerHandshake::Status status;
  Bytes reply;
  std::size_t consumed = 0;
  std::string error;
  ServerHandshake hs;
};

// Feeds in chunks of at most chunk bytes, keeping unconsumed bytes as a real reader would.
Outcome Drive(const HandshakeConfig& cfg, const Bytes& input, std::size_t chunk) {
  Outcome o{ServerHandshake::Status::NeedMore, {}, 0, "", ServerHandshake(cfg)};
  Bytes pending;
  std::size_t pos = 0;
  while (true) {
    std::size_t take = std::min(chunk, input.size() - pos);
    pending.insert(pending.end(), input.begin() + pos, input.begin() + pos + take);
    pos += take;
    auto step = o.hs.Feed(pending);
    o.reply.insert(o.reply.end(), step.reply.begin(), step.reply.end());
    o.consumed += step.consumed;
    pending.erase(pending.begin(), pending.begin() + step.consumed);
    o.status = step.status;
    if (step.status == ServerHandshake::Status::Failed) o.error = step.err.String();
    if (step.status != ServerHandshake::Status::NeedMore || pos == input.size()) break;
  }
  return o;
}

TEST(SocksHandshake, Table) {
  for (const auto& c : Cases()) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.input.size()}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      auto o = Drive(c.config, c.input, chunk);
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.reply, c.reply);
      if (c.status == ServerHandshake::Status::Failed) {
        EXPECT_EQ(o.error, c.error);
      }
      if (c.status == ServerHandshake::Status::Done) {
        EXPECT_EQ(o.hs.Request().Destination().String(), c.destination);
        EXPECT_EQ(o.consumed, c.input.size() - c.trailing);
        EXPECT_EQ(o.hs.Request().User ? o.hs.Request().User->email : "", c.user);
      }
    }
  }
}

TEST(SocksHandshake, AnnouncesConfiguredUdpAddress) {
  auto cfg = NoAuth();
  cfg.udpAddress = net::Address::IPv4({192, 0, 2, 1});
  auto o = Drive(cfg, B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), 64);
  ASSERT_EQ(o.status, ServerHandshake::Status::Done);
  EXPECT_EQ(o.reply, Cat({B({5, 0}), B({5, 0, 0, 1, 192, 0, 2, 1, 0x2A, 0x38})}));
}

TEST(SocksHandshake, Socks4UserIdMustEndWithinOneBuffer) {
  Bytes head = B({4, 1, 0, 80, 1, 2, 3, 4});
  Bytes fits = Cat({head, Bytes(8191, 'u'), B({0})});
  EXPECT_EQ(Drive(NoAuth(), fits, 4096).status, ServerHandshake::Status::Done);

  Bytes overrun = Cat({head, Bytes(8192, 'u'), B({0})});
  auto o = Drive(NoAuth(), overrun, 4096);
  EXPECT_EQ(o.status, ServerHandshake::Status::Failed);
  EXPECT_EQ(o.error, "buffer overrun");

  Bytes domainOverrun = Cat({B({4, 1, 0, 80, 0, 0, 0, 1, 0}), Bytes(9000, 'd')});
  o = Drive(NoAuth(), domainOverrun, 9000);
  EXPECT_EQ(o.error, "failed to read domain for socks 4a > buffer overrun");
}

TEST(SocksHandshake, IncompleteInputNamesWhatWasMissing) {
  struct {
    Bytes input;
    const char* error;
  } cases[] = {
      {B({}), "insufficient header > unexpected EOF"},
      {B({5}), "insufficient header > unexpected EOF"},
      {B({4, 1, 0}), "insufficient header > unexpected EOF"},
      {B({5, 2, 0}), "failed to read auth methods > unexpected EOF"},
      {B({5, 1, 0, 5}), "failed to read request > unexpected EOF"},
      {B({5, 1, 0, 5, 1, 0, 3, 9, 'a'}), "failed to read address > unexpected EOF"},
      {Cat({B({4, 1, 0, 80, 0, 0, 0, 1, 0}), S("exam")}), "failed to read domain for socks 4a > unexpected EOF"},
  };
  for (const auto& c : cases) {
    ServerHandshake hs(NoAuth());
    auto step = hs.Feed(c.input);
    ASSERT_EQ(step.status, ServerHandshake::Status::NeedMore);
    EXPECT_EQ(hs.IncompleteError(Error::UnexpectedEof()).String(), c.error);
  }
  ServerHandshake pw(Password());
  ASSERT_EQ(pw.Feed(B({5, 1, 2, 1, 5, 'a'})).status, ServerHandshake::Status::NeedMore);
  EXPECT_EQ(pw.IncompleteError(Error::UnexpectedEof()).String(),
            "failed to read username and password for authentication > unexpected EOF");
}

TEST(SocksHandshake, VersionByte) {
  EXPECT_TRUE(IsSocksVersionByte(4));
  EXPECT_TRUE(IsSocksVersionByte(5));
  EXPECT_FALSE(IsSocksVersionByte('G'));
  EXPECT_FALSE(IsSocksVersionByte('C'));
  EXPECT_FALSE(IsSocksVersionByte(0x16));
}

}  // namespace
}  // namespace tessik::proxy::socks
