// Inbound objects: listen address and ports, sniffing, and the SOCKS and HTTP server settings.
#include "tessik/infra/conf/builders.h"

namespace tessik::conf {
namespace {

// Builds the runtime record of one inbound from its JSON object. BuildInbound reads the top-level
// members, checks that listen address and ports fit together, has the stream and sniffing parts
// built, and finally picks a settings decoder by the lower-cased protocol name. The first error
// ends the build, so a half-filled record is never returned. Both server decoders share the
// account reader, which skips null entries and lets a later entry replace an earlier one with the
// same user.
Error decodeAccounts(Ctx& ctx, const Value& obj, std::map<std::string, std::string>& out) {
  const Value* list = nullptr;
  if (Error e = GetArray(ctx, obj, "accounts", list)) return e;
  if (!list) return {};
  for (const Value& item : list->items) {
    if (item.IsNull()) continue;
    if (Error e = ExpectObject(ctx, item, "accounts")) return e;
    std::string user, pass;
    if (Error e = GetString(ctx, item, "user", user)) return e;
    if (Error e = GetString(ctx, item, "pass", pass)) return e;
    out[user] = pass;
  }
  return {};
}

Result<config::ProxySettings> decodeSocksServer(Ctx& ctx, const Value& s) {
  config::SocksServerConfig c;
  std::string auth;
  // The braced list runs every read, left to right, before the loop tests the first result. A
  // failed read therefore does not stop the later ones, and the error returned is the leftmost.
  for (Error e : {GetString(ctx, s, "auth", auth), decodeAccounts(ctx, s, c.Accounts),
                  GetBool(ctx, s, "udp", c.UdpEnabled), GetUint32(ctx, s, "userLevel", c.UserLevel)}) {
    if (e) return e;
  }
  if (const Value* ip = s.Find("ip")) {
    config::IPOrDomain a;
    if (Error e = ParseAddressValue(ctx, *ip, a)) return e;
    c.Address = a;
  }
  c.AuthType = auth == "password" ? config::SocksAuthType::PASSWORD : config::SocksAuthType::NO_AUTH;
  return config::ProxySettings(std::move(c));
}

Result<config::ProxySettings> decodeHttpServer(Ctx& ctx, const Value& s) {
  config::HttpServerConfig c;
  for (Error e : {decodeAccounts(ctx, s, c.Accounts), GetBool(ctx, s, "allowTransparent", c.AllowTransparent),
                  GetUint32(ctx, s, "userLevel", c.UserLevel)}) {
    if (e) return e;
  }
  return config::ProxySettings(std::move(c));
}

}  // namespace

// Maps the accepted spellings in destOverride to four fixed names: "HTTPS" and "ssl" both become
// "tls". Order and repeats are kept, so listing "tls" and "https" gives "tls" twice.
Result<config::SniffingConfig> BuildSniffing(Ctx& ctx, const Value& obj) {
  config::SniffingConfig sc;
  for (Error e : {GetBool(ctx, obj, "enabled", sc.Enabled), GetBool(ctx, obj, "metadataOnly", sc.MetadataOnly),
                  GetBool(ctx, obj, "routeOnly", sc.RouteOnly)}) {
    if (e) return e;
  }
  if (const Value* d = obj.Find("destOverride")) {
    std::vector<std::string> names;
    if (Error e = ParseStringList(ctx, *d, names)) return e;
    for (const std::string& name : names) {
      std::string l = ToLower(name);
      if (l == "http") {
        sc.DestinationOverride.push_back("http");
      } else if (l == "tls" || l == "https" || l == "ssl") {
        sc.DestinationOverride.push_back("tls");
      } else if (l == "quic") {
        sc.DestinationOverride.push_back("quic");
      } else if (l == "fakedns" || l == "fakedns+others") {
        sc.DestinationOverride.push_back("fakedns");
      } else {
        // Returned directly and not through ValueError, so ctx records no decode failure for an
        // unknown name.
        return errors::New("unknown protocol: ", name);
      }
    }
  }
  if (const Value* d = obj.Find("domainsExcluded")) {
    std::vector<std::string> names;
    if (Error e = ParseStringList(ctx, *d, names)) return e;
    for (const std::string& name : names) sc.DomainsExcluded.push_back(ToLower(name));
  }
  return sc;
}

Result<config::InboundHandlerConfig> BuildInbound(Ctx& ctx, const Value& obj) {
  config::InboundHandlerConfig ic;
  std::string protocol;
  const Value *settings = nullptr, *stream = nullptr, *sniffing = nullptr;
  for (Error e : {GetString(ctx, obj, "protocol", protocol), GetString(ctx, obj, "tag", ic.Tag),
                  GetObject(ctx, obj, "settings", settings), GetObject(ctx, obj, "streamSettings", stream),
                  GetObject(ctx, obj, "sniffing", sniffing)}) {
    if (e) return e;
  }
  // The optional separates an absent port member from one that yields an empty list: port 0 gives
  // an engaged, empty list and passes the presence tests below.
  std::optional<std::vector<net::PortRange>> ports;
  if (const Value* p = obj.Find("port")) {
    std::vector<net::PortRange> list;
    if (Error e = ParsePortList(ctx, *p, list)) return e;
    ports = std::move(list);
  }
  std::optional<config::IPOrDomain> listen;
  if (const Value* l = obj.Find("listen")) {
    config::IPOrDomain a;
    if (Error e = ParseAddressValue(ctx, *l, a)) return e;
    listen = a;
  }

  const std::string p = ToLower(protocol);
  auto& rs = ic.ReceiverSettings;
  if (p != "tun") {
    if (!listen) {
      if (!ports) return errors::New("Listen on AnyIP but no Port(s) set in InboundDetour.");
      rs.PortList = std::move(ports);
    } else if (listen->address.IsIP() || (listen->address.IsDomain() && listen->address.Domain() == "localhost")) {
      if (!ports) return errors::New("Listen on specific ip without port in InboundDetour.");
      rs.PortList = std::move(ports);
      rs.Listen = listen;
    } else {
      const std::string name = listen->address.IsDomain() ? listen->address.Domain() : std::string();
      // The empty test must come first, since name[0] is read right after it. "/run/a.sock" and
      // "@a" are accepted, "example.com" is refused, and a port given beside a socket name is not
      // copied.
      if (name.empty() || (name[0] != '/' && name[0] != '@'))
        return errors::New("unable to listen on domain address: ", name);
      rs.Listen = listen;  // a UNIX socket: no ports
    }
  }

  if (stream) {
    auto sc = BuildStream(ctx, *stream);
    if (!sc) return sc.error();
    rs.StreamSettings = std::move(*sc);
  }
  if (sniffing) {
    auto sn = BuildSniffing(ctx, *sniffing);
    if (!sn) return errors::New("failed to build sniffing config").Base(sn.error());
    rs.SniffingSettings = std::move(*sn);
  }

  // An absent settings member is read as an empty object, so the decoders run without a null check
  // and leave their defaults in place.
  const Value& s = settings ? *settings : json::EmptyObject();
  // Starts as the error, so a protocol that matches no branch below falls through to the failure
  // return.
  Result<config::ProxySettings> ps = errors::New("unknown config id: ", p);
  {
    // The inner block limits the deferred state to the settings decoders. Their failures are not
    // recorded in ctx and reach the caller only as the cause of the error returned below.
    Deferred deferred(ctx);
    if (p == "socks" || p == "mixed") {
      ps = decodeSocksServer(ctx, s);
    } else if (p == "http") {
      ps = decodeHttpServer(ctx, s);
    }
  }
  if (!ps) return errors::New("failed to load inbound detour config for protocol ", protocol).Base(ps.error());
  ic.proxySettings = std::move(*ps);
  return ic;
}

}  // namespace tessik::conf
