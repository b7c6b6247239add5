// SOCKS5 client handshake (see client_handshake.h).
#include "tessik/proxy/socks/client_handshake.h"

#include "tessik/common/protocol/address_codec.h"

namespace tessik::proxy::socks {

namespace {
constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kPassword = 0x02;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kUDPAssociate = 0x03;
}  // namespace

bool Account::Equals(const protocol::Account& other) const {
  auto* o = dynamic_cast<const Account*>(&other);
  return o && o->Username == Username && o->Password == Password;
}

Result<ClientHandshake> ClientHandshake::New(const protocol::RequestHeader& request) {
  ClientHandshake hs;
  hs.request_ = request;
  if (request.User) {
    hs.account_ = dynamic_cast<const Account*>(request.User->account.get());
    if (!hs.account_) return Error::New("the server's user has no SOCKS account");
    if (hs.account_->Username.size() > kMaxCredentialLength)
      return Error::New("SOCKS user name longer than 255 bytes");
    if (hs.account_->Password.size() > kMaxCredentialLength)
      return Error::New("SOCKS password longer than 255 bytes");
  }
  if (request.Command != protocol::RequestCommand::TCP && request.Command != protocol::RequestCommand::UDP)
    return Error::New("unsupported SOCKS command");
  auto cmd = hs.commandRequest();
  if (!cmd.Ok()) return cmd.error();
  return hs;
}

std::vector<std::uint8_t> ClientHandshake::Start() const {
  return {kVersion, 0x01, account_ ? kPassword : kNoAuth};
}

Result<std::vector<std::uint8_t>> ClientHandshake::commandRequest() const {
  std::vector<std::uint8_t> out{kVersion, kConnect, 0x00};
  if (request_.Command == protocol::RequestCommand::UDP) {
    // The client's own address is not known in advance: the fixed form 0.0.0.0:0.
    out[1] = kUDPAssociate;
    out.insert(out.end(), {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    return out;
  }
  if (Error err = protocol::SocksAddressCodec().WriteAddressPort(out, request_.Address, request_.Port); err)
    return err;
  return out;
}

ClientHandshake::Step ClientHandshake::Feed(std::span<const std::uint8_t> in) {
  Step out;
  auto fail = [&](Error err) {
    phase_ = Phase::Failed;
    out.status = Status::Failed;
    out.err = err.AtWarning();
    return out;
  };
  for (;;) {
    std::span<const std::uint8_t> rest = in.subspan(out.consumed);
    switch (phase_) {
      case Phase::Method: {
        if (rest.size() < 2) return out;
        out.consumed += 2;
        if (rest[0] != kVersion) return fail(Error::New("unexpected server version: ", int(rest[0])));
        if (rest[1] != (account_ ? kPassword : kNoAuth)) return fail(Error::New("auth method not supported."));
        if (account_) {
          const std::string& u = account_->Username;
          const std::string& p = account_->Password;
          out.send.push_back(0x01);
          out.send.push_back(static_cast<std::uint8_t>(u.size()));
          out.send.insert(out.send.end(), u.begin(), u.end());
          out.send.push_back(static_cast<std::uint8_t>(p.size()));
          out.send.insert(out.send.end(), p.begin(), p.end());
          phase_ = Phase::Auth;
          return out;
        }
        auto cmd = commandRequest();
        out.send = std::move(*cmd);
        phase_ = Phase::Reply;
        return out;
      }
      case Phase::Auth: {
        if (rest.size() < 2) return out;
        out.consumed += 2;
        if (rest[1] != 0x00) return fail(Error::New("server rejects account: ", int(rest[1])));
        out.send = std::move(*commandRequest());
        phase_ = Phase::Reply;
        return out;
      }
      case Phase::Reply: {
        if (rest.size() < 3) return out;
        if (rest[1] != 0x00) {
          out.consumed += 3;
          return fail(Error::New("server rejects request: ", int(rest[1])));
        }
        auto decoded = protocol::SocksAddressCodec().ReadAddressPort(rest.subspan(3));
        if (!decoded.Ok()) {
          if (decoded.error().code() == errors::Code::kUnexpectedEof) return out;
          return fail(decoded.error());
        }
        out.consumed += 3 + decoded->consumed;
        if (request_.Command == protocol::RequestCommand::UDP) {
          protocol::RequestHeader relay;
          relay.Version = kVersion;
          relay.Command = protocol::RequestCommand::UDP;
          relay.Address = decoded->address;
          relay.Port = decoded->port;
          relay_ = relay;
        }
        phase_ = Phase::Done;
        out.status = Status::Done;
        return out;
      }
      case Phase::Done:
        out.status = Status::Done;
        return out;
      case Phase::Failed:
        out.status = Status::Failed;
        out.err = Error::New("handshake already failed");
        return out;
    }
  }
}

Error ClientHandshake::IncompleteError(Error cause) const {
  if (cause.IsEof()) cause = Error::UnexpectedEof();
  switch (phase_) {
    case Phase::Method: return Error::New("failed to read auth response").Base(cause);
    case Phase::Auth: return Error::New("failed to read auth response").Base(cause);
    default: return Error::New("failed to read response").Base(cause);
  }
}

}  // namespace tessik::proxy::socks
