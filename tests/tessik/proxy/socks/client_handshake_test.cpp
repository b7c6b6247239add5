// SOCKS5 client handshake: what it sends for CONNECT and UDP ASSOCIATE with and without an
// account, how it takes the server's answers whole or byte by byte, and each refusal's error.
#include "tessik/proxy/socks/client_handshake.h"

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

protocol::RequestHeader Request(protocol::RequestCommand cmd, const std::string& user = "",
                                const std::string& pass = "") {
  protocol::RequestHeader r;
  r.Version = 5;
  r.Command = cmd;
  r.Address = net::Address::Domain("example.test");
  r.Port = 443;
  if (!user.empty() || !pass.empty()) {
    auto u = std::make_shared<protocol::MemoryUser>();
    u->account = std::make_shared<Account>(user, pass);
    r.User = u;
  }
  return r;
}

// Everything the client sends and the final step, for server bytes fed whole or one at a time.
struct Exchange {
  Bytes sent;
  ClientHandshake::Step last;
  std::size_t unconsumed = 0;
};
Exchange Drive(ClientHandshake hs, const Bytes& server, bool byteByByte) {
  Exchange run;
  run.sent = hs.Start();
  Bytes pending;
  std::size_t fed = 0;
  for (;;) {
    if (fed < server.size()) {
      std::size_t n = byteByByte ? 1 : server.size() - fed;
      pending.insert(pending.end(), server.begin() + fed, server.begin() + fed + n);
      fed += n;
    }
    run.last = hs.Feed(pending);
    pending.erase(pending.begin(), pending.begin() + run.last.consumed);
    run.sent.insert(run.sent.end(), run.last.send.begin(), run.last.send.end());
    // A step that took bytes may leave the next answer already waiting.
    if (run.last.status != ClientHandshake::Status::NeedMore) break;
    if (fed == server.size() && run.last.consumed == 0) break;
  }
  run.unconsumed = pending.size();
  return run;
}

const Bytes kTarget = Cat({B({0x03, 12}), S("example.test"), B({0x01, 0xbb})});

TEST(SocksClientHandshake, Exchanges) {
  struct Case {
    const char* name;
    protocol::RequestHeader request;
    Bytes server;
    Bytes sent;
    ClientHandshake::Status status;
    std::string error;
  };
  const Bytes okReply = B({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x9c, 0x40});
  const std::vector<Case> cases = {
      {"connect", Request(protocol::RequestCommand::TCP), Cat({B({0x05, 0x00}), okReply}),
       Cat({B({0x05, 0x01, 0x00}), B({0x05, 0x01, 0x00}), kTarget}), ClientHandshake::Status::Done, ""},
      {"connect with an account", Request(protocol::RequestCommand::TCP, "alice", "s3cret"),
       Cat({B({0x05, 0x02}), B({0x01, 0x00}), okReply}),
       Cat({B({0x05, 0x01, 0x02}), B({0x01, 5}), S("alice"), B({6}), S("s3cret"), B({0x05, 0x01, 0x00}), kTarget}),
       ClientHandshake::Status::Done, ""},
      {"udp associate names no address of its own", Request(protocol::RequestCommand::UDP),
       Cat({B({0x05, 0x00}), okReply}), B({0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}),
       ClientHandshake::Status::Done, ""},
      {"no acceptable method", Request(protocol::RequestCommand::TCP), B({0x05, 0xff}), B({0x05, 0x01, 0x00}),
       ClientHandshake::Status::Failed, "auth method not supported."},
      {"a method that was not offered", Request(protocol::RequestCommand::TCP, "a", "b"), B({0x05, 0x00}),
       B({0x05, 0x01, 0x02}), ClientHandshake::Status::Failed, "auth method not supported."},
      {"another version", Request(protocol::RequestCommand::TCP), B({0x04, 0x00}), B({0x05, 0x01, 0x00}),
       ClientHandshake::Status::Failed, "unexpected server version: 4"},
      {"account refused", Request(protocol::RequestCommand::TCP, "a", "b"), B({0x05, 0x02, 0x01, 0x01}),
       Cat({B({0x05, 0x01, 0x02}), B({0x01, 1}), S("a"), B({1}), S("b")}), ClientHandshake::Status::Failed,
       "server rejects account: 1"},
      {"request refused", Request(protocol::RequestCommand::TCP), B({0x05, 0x00, 0x05, 0x05, 0x00}),
       Cat({B({0x05, 0x01, 0x00}), B({0x05, 0x01, 0x00}), kTarget}), ClientHandshake::Status::Failed,
       "server rejects request: 5"},
      {"bad address type in the reply", Request(protocol::RequestCommand::TCP),
       B({0x05, 0x00, 0x05, 0x00, 0x00, 0x07, 1, 2}), Cat({B({0x05, 0x01, 0x00}), B({0x05, 0x01, 0x00}), kTarget}),
       ClientHandshake::Status::Failed, ""},
      {"reply cut short", Request(protocol::RequestCommand::TCP), B({0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 127}),
       Cat({B({0x05, 0x01, 0x00}), B({0x05, 0x01, 0x00}), kTarget}), ClientHandshake::Status::NeedMore, ""},
  };
  for (const auto& c : cases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? " byte by byte" : ""));
      auto hs = ClientHandshake::New(c.request);
      ASSERT_TRUE(hs.Ok()) << hs.error().String();
      Exchange run = Drive(std::move(*hs), c.server, byteByByte);
      EXPECT_EQ(run.sent, c.sent);
      EXPECT_EQ(run.last.status, c.status);
      if (c.status == ClientHandshake::Status::Failed) {
        EXPECT_NE(run.last.err.String().find(c.error), std::string::npos) << run.last.err.String();
        EXPECT_EQ(run.last.err.GetSeverity(), errors::Severity::Warning);
      }
    }
  }
}

TEST(SocksClientHandshake, UdpRelayAndTheServersFirstBytes) {
  auto hs = ClientHandshake::New(Request(protocol::RequestCommand::UDP));
  ASSERT_TRUE(hs.Ok());
  // The reply names an IPv6 relay; bytes after it are not the handshake's.
  Bytes server = Cat({B({0x05, 0x00, 0x05, 0x00, 0x00, 0x04}), Bytes(15, 0), B({1, 0x9c, 0x40}), S("extra")});
  Exchange run = Drive(std::move(*hs), server, false);
  ASSERT_EQ(run.last.status, ClientHandshake::Status::Done);
  EXPECT_EQ(run.unconsumed, 5u);

  auto udp = ClientHandshake::New(Request(protocol::RequestCommand::UDP));
  ClientHandshake& h = *udp;
  (void)h.Start();
  ASSERT_EQ(h.Feed(B({0x05, 0x00})).status, ClientHandshake::Status::NeedMore);
  auto done = h.Feed(B({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0x9c, 0x40}));
  ASSERT_EQ(done.status, ClientHandshake::Status::Done);
  ASSERT_TRUE(h.UDPRelay());
  EXPECT_EQ(h.UDPRelay()->Command, protocol::RequestCommand::UDP);
  EXPECT_EQ(h.UDPRelay()->Address, net::AnyIP());
  EXPECT_EQ(h.UDPRelay()->Port, 40000);

  auto connect = ClientHandshake::New(Request(protocol::RequestCommand::TCP));
  (void)connect->Feed(B({0x05, 0x00}));
  ASSERT_EQ(connect->Feed(B({0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 80})).status, ClientHandshake::Status::Done);
  EXPECT_FALSE(connect->UDPRelay());
}

TEST(SocksClientHandshake, CredentialsOver255BytesAreRefused) {
  EXPECT_TRUE(ClientHandshake::New(Request(protocol::RequestCommand::TCP, std::string(255, 'u'), std::string(255, 'p'))).Ok());
  auto longUser = ClientHandshake::New(Request(protocol::RequestCommand::TCP, std::string(256, 'u'), "p"));
  ASSERT_FALSE(longUser.Ok());
  EXPECT_EQ(longUser.error().String(), "SOCKS user name longer than 255 bytes");
  auto longPass = ClientHandshake::New(Request(protocol::RequestCommand::TCP, "u", std::string(256, 'p')));
  ASSERT_FALSE(longPass.Ok());
  EXPECT_EQ(longPass.error().String(), "SOCKS password longer than 255 bytes");
}

TEST(SocksClientHandshake, IncompleteStreams) {
  auto hs = ClientHandshake::New(Request(protocol::RequestCommand::TCP));
  EXPECT_EQ(hs->IncompleteError(Error::Eof()).String(), "failed to read auth response > unexpected EOF");
  (void)hs->Feed(B({0x05, 0x00}));
  EXPECT_EQ(hs->IncompleteError(Error::Eof()).String(), "failed to read response > unexpected EOF");
}

}  // namespace
}  // namespace tessik::proxy::socks
