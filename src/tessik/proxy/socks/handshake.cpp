// Server side of the SOCKS 4, 4a and 5 handshakes (see handshake.h).
#include "tessik/proxy/socks/handshake.h"

#include <algorithm>
#include <memory>

#include "tessik/common/protocol/address_codec.h"
#include "tessik/proxy/accounts.h"

namespace tessik::proxy::socks {

namespace {

constexpr std::uint8_t kMethodNoAuth = 0x00;
constexpr std::uint8_t kMethodPassword = 0x02;
constexpr std::uint8_t kMethodNone = 0xFF;
constexpr std::uint8_t kSocks4Granted = 90;
constexpr std::uint8_t kSocks4Rejected = 91;
constexpr std::uint8_t kRepSucceeded = 0x00;
constexpr std::uint8_t kRepCommandNotSupported = 0x07;
// A SOCKS4 user id or 4a domain is read into one buffer of this size, terminator included.
constexpr std::size_t kFieldLimit = 8192;

void append(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::uint16_t readU16(std::span<const std::uint8_t> in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

}  // namespace

std::vector<std::uint8_t> Socks4Reply(std::uint8_t code) { return {0x00, code, 0, 0, 0, 0, 0, 0}; }

std::vector<std::uint8_t> Socks5Reply(std::uint8_t rep, const net::Address& address, net::Port port) {
  std::vector<std::uint8_t> out{0x05, rep, 0x00};
  if (protocol::SocksAddressCodec().WriteAddressPort(out, address, port)) {
    protocol::SocksAddressCodec().WriteAddressPort(out, net::AnyIP(), port);
  }
  return out;
}

ServerHandshake::Step ServerHandshake::Feed(std::span<const std::uint8_t> in) {
  Step out;
  while (phase_ != Phase::Done && phase_ != Phase::Failed) {
    Phase before = phase_;
    std::size_t n = step(in.subspan(out.consumed), out);
    out.consumed += n;
    if (n == 0 && phase_ == before) break;
  }
  out.status = phase_ == Phase::Done     ? Status::Done
               : phase_ == Phase::Failed ? Status::Failed
                                         : Status::NeedMore;
  return out;
}

std::size_t ServerHandshake::fail(Step& out, Error err) {
  phase_ = Phase::Failed;
  out.err = std::move(err);
  return 0;
}

std::size_t ServerHandshake::step(std::span<const std::uint8_t> in, Step& out) {
  switch (phase_) {
    case Phase::Version: {
      if (in.size() < 2) return 0;
      second_ = in[1];
      if (in[0] == 0x04) {
        if (cfg_.authType == config::SocksAuthType::PASSWORD) {
          out.reply = Socks4Reply(kSocks4Rejected);
          return fail(out, Error::New("socks 4 is not allowed when auth is required."));
        }
        phase_ = Phase::S4Fixed;
        return 2;
      }
      if (in[0] == 0x05) {
        phase_ = Phase::S5Methods;
        return 2;
      }
      return fail(out, Error::New("unknown Socks version: ", in[0]));
    }

    case Phase::S4Fixed: {
      if (in.size() < 6) return 0;
      request_.Version = 4;
      request_.Command = protocol::RequestCommand::TCP;
      request_.Port = readU16(in);
      request_.Address = net::Address::IPv4({in[2], in[3], in[4], in[5]});
      phase_ = Phase::S4User;
      return 6;
    }

    case Phase::S4User:
    case Phase::S4Domain: {
      auto window = in.first(std::min(in.size(), kFieldLimit));
      auto nul = std::find(window.begin(), window.end(), 0x00);
      if (nul == window.end()) {
        if (window.size() >= kFieldLimit) {
          Error overrun = Error::New("buffer overrun");
          if (phase_ == Phase::S4Domain) overrun = Error::New("failed to read domain for socks 4a").Base(overrun);
          return fail(out, overrun);
        }
        return 0;
      }
      std::size_t taken = static_cast<std::size_t>(nul - window.begin()) + 1;
      if (phase_ == Phase::S4User && request_.Address.IP()[0] == 0) {
        phase_ = Phase::S4Domain;
        return taken;
      }
      if (phase_ == Phase::S4Domain) {
        request_.Address = net::ParseAddress(std::string_view(reinterpret_cast<const char*>(in.data()), taken - 1));
      }
      if (second_ != 0x01) {
        out.reply = Socks4Reply(kSocks4Rejected);
        fail(out, Error::New("unsupported command: ", second_));
        return taken;
      }
      out.reply = Socks4Reply(kSocks4Granted);
      phase_ = Phase::Done;
      return taken;
    }

    case Phase::S5Methods: {
      if (in.size() < second_) return 0;
      std::uint8_t expected =
          cfg_.authType == config::SocksAuthType::PASSWORD ? kMethodPassword : kMethodNoAuth;
      auto methods = in.first(second_);
      if (std::find(methods.begin(), methods.end(), expected) == methods.end()) {
        append(out.reply, {0x05, kMethodNone});
        return fail(out, Error::New("no matching auth method"));
      }
      append(out.reply, {0x05, expected});
      phase_ = expected == kMethodPassword ? Phase::S5Password : Phase::S5Request;
      return second_;
    }

    case Phase::S5Password: {
      if (in.size() < 2) return 0;
      std::size_t ulen = in[1];
      if (in.size() < 2 + ulen + 1) return 0;
      std::size_t plen = in[2 + ulen];
      std::size_t total = 2 + ulen + 1 + plen;
      if (in.size() < total) return 0;
      std::string user(reinterpret_cast<const char*>(in.data() + 2), ulen);
      std::string_view pass(reinterpret_cast<const char*>(in.data() + 3 + ulen), plen);
      if (!CheckAccount(cfg_.accounts, user, pass)) {
        append(out.reply, {0x01, 0xFF});
        fail(out, Error::New("invalid username or password"));
        return total;
      }
      append(out.reply, {0x01, 0x00});
      user_ = std::move(user);
      phase_ = Phase::S5Request;
      return total;
    }

    case Phase::S5Request: {
      if (in.size() < 3) return 0;
      command_ = in[1];
      auto refuse = [&](Error err) {
        auto r = Socks5Reply(kRepCommandNotSupported, net::AnyIP(), 0);
        out.reply.insert(out.reply.end(), r.begin(), r.end());
        fail(out, std::move(err));
        return std::size_t{3};
      };
      switch (command_) {
        case 0x01:
        case 0xF0:
        case 0xF1:
          request_.Command = protocol::RequestCommand::TCP;
          break;
        case 0x02:
          return refuse(Error::New("TCP bind is not supported."));
        case 0x03:
          if (!cfg_.udpEnabled) return refuse(Error::New("UDP is not enabled."));
          request_.Command = protocol::RequestCommand::UDP;
          break;
        default:
          return refuse(Error::New("unknown command ", command_));
      }
      if (!user_.empty()) {
        auto u = std::make_shared<protocol::MemoryUser>();
        u->email = user_;
        u->level = cfg_.userLevel;
        request_.User = std::move(u);
      }
      phase_ = Phase::S5Address;
      return 3;
    }

    case Phase::S5Address: {
      auto decoded = protocol::SocksAddressCodec().ReadAddressPort(in);
      if (!decoded) {
        if (decoded.error().code() == errors::Code::kUnexpectedEof) return 0;
        return fail(out, Error::New("failed to read address").Base(decoded.error()));
      }
      request_.Version = 5;
      request_.Address = decoded->address;
      request_.Port = decoded->port;
      std::vector<std::uint8_t> reply;
      if (request_.Command == protocol::RequestCommand::UDP) {
        const net::Address& bound = cfg_.udpAddress.IsValid() ? cfg_.udpAddress : cfg_.localAddress;
        reply = Socks5Reply(kRepSucceeded, bound, cfg_.gatewayPort);
      } else {
        reply = Socks5Reply(kRepSucceeded, cfg_.gatewayAddress, cfg_.gatewayPort);
      }
      out.reply.insert(out.reply.end(), reply.begin(), reply.end());
      phase_ = Phase::Done;
      return decoded->consumed;
    }

    case Phase::Done:
    case Phase::Failed:
      return 0;
  }
  return 0;
}

Error ServerHandshake::IncompleteError(Error cause) const {
  const char* what = nullptr;
  switch (phase_) {
    case Phase::Version:
    case Phase::S4Fixed:
      what = "insufficient header";
      break;
    case Phase::S4Domain:
      what = "failed to read domain for socks 4a";
      break;
    case Phase::S5Methods:
      what = "failed to read auth methods";
      break;
    case Phase::S5Password:
      what = "failed to read username and password for authentication";
      break;
    case Phase::S5Request:
      what = "failed to read request";
      break;
    case Phase::S5Address:
      what = "failed to read address";
      break;
    default:
      break;
  }
  if (!cause) cause = Error::UnexpectedEof();
  return what ? Error::New(what).Base(cause) : cause;
}

}  // namespace tessik::proxy::socks
