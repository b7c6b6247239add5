// Outbound objects and the settings of the VLESS, SOCKS client, freedom and blackhole outbounds.
#include "tessik/common/net/destination.h"
#include "tessik/infra/conf/builders.h"

namespace tessik::conf {
namespace {

// Settings decode failures (the JSON shape) and build failures (the meaning) are told apart,
// because they are reported under different messages.
struct Settings {
  // Set when a member has the wrong shape, or when the protocol name is unknown.
  Error decode;
  // Set when the members decode but have unsupported values or the wrong count. User objects
  // report their shape errors here too.
  Error build;
  // Filled in last by each decoder, so it counts only when both errors are empty.
  config::ProxySettings value;
};

// Leaves out unchanged when the port is absent. The number is read as 64 bits so that 70000
// arrives whole at PortFromInt, which can refuse it, instead of being cut to a narrower type.
Error getPort(Ctx& ctx, const Value& obj, std::string_view name, net::Port& out) {
  std::int64_t n = 0;
  const Value* v = obj.Find(name);
  if (!v) return {};
  if (Error e = GetInt64(ctx, obj, name, n)) return e;
  auto p = net::PortFromInt(n);
  if (!p) return ValueError(ctx, p.error());
  out = *p;
  return {};
}

// The optional is filled only from a member that is there and parses, so callers can tell no
// address from a given one.
Error getAddress(Ctx& ctx, const Value& obj, std::string_view name, std::optional<config::IPOrDomain>& out) {
  const Value* v = obj.Find(name);
  if (!v) return {};
  config::IPOrDomain a;
  if (Error e = ParseAddressValue(ctx, *v, a)) return e;
  out = a;
  return {};
}

// Fills a from one user object, or from the whole settings object in the flat form. hasReverse
// tells the caller that the member was there, since the list form does not accept it.
Error decodeVlessAccount(Ctx& ctx, const Value& u, config::VlessAccount& a, bool& hasReverse) {
  hasReverse = u.Find("reverse") != nullptr;
  for (Error e : {GetString(ctx, u, "id", a.Id), GetString(ctx, u, "flow", a.Flow),
                  GetString(ctx, u, "encryption", a.Encryption), GetUint32(ctx, u, "testpre", a.Testpre)}) {
    if (e) return e;
  }
  // Kept as the JSON text itself, sliced from the source, not as a decoded value.
  if (const Value* r = u.Find("reverse")) a.Reverse = std::string(ctx.Raw(*r));
  const Value* seeds = nullptr;
  if (Error e = GetArray(ctx, u, "testseed", seeds)) return e;
  if (seeds) {
    for (const Value& s : seeds->items) {
      // GetUint32 looks a member up by name, so each bare element is wrapped in an object of its
      // own. The copied element keeps its byte span, and holder is a copy, so the shared empty
      // object is untouched.
      Value holder = json::EmptyObject();
      holder.members.emplace_back("testseed", s);
      std::uint32_t n = 0;
      if (Error e = GetUint32(ctx, holder, "testseed", n)) return e;
      a.Testseed.push_back(n);
    }
  }
  return {};
}

// Accepts two layouts, one server and user directly in the settings or a vnext list holding one
// server with one user, and brings both to the same c.Vnext, so that the id, flow and encryption
// are checked in one place.
Settings vless(Ctx& ctx, const Value& s) {
  Settings out;
  config::VlessOutboundConfig c;
  config::User<config::VlessAccount> user;
  bool hasReverse = false;
  std::optional<config::IPOrDomain> address;
  // The presence of "address" selects the flat form; a "vnext" beside it is then not looked at.
  if (s.Find("address")) {
    // The flat form: one server and one user in the settings object itself.
    if ((out.decode = getAddress(ctx, s, "address", address))) return out;
    if ((out.decode = getPort(ctx, s, "port", c.Vnext.Port))) return out;
    Error e1 = GetUint32(ctx, s, "level", user.Level);
    // Each step runs only if the one before succeeded, so e3 holds the first error.
    Error e2 = e1 ? e1 : GetString(ctx, s, "email", user.Email);
    Error e3 = e2 ? e2 : decodeVlessAccount(ctx, s, user.account, hasReverse);
    if (e3) {
      out.build = errors::New("VLESS users: invalid user").Base(e3);
      return out;
    }
    // The flat form may carry "reverse"; the refusal is in the list branch.
    hasReverse = false;
  } else {
    const Value* vnext = nullptr;
    if ((out.decode = GetArray(ctx, s, "vnext", vnext))) return out;
    // An absent list counts as 0 and is refused like an empty one.
    std::size_t count = vnext ? vnext->items.size() : 0;
    if (count != 1) {
      out.build = errors::New(
          "VLESS settings: \"vnext\" should have one and only one member. Multiple endpoints in \"vnext\" should "
          "use multiple VLESS outbounds and routing balancer instead");
      return out;
    }
    const Value& server = vnext->items[0];
    if (server.IsNull()) {
      out.build = errors::New("VLESS vnext: \"address\" is not set");
      return out;
    }
    if ((out.decode = ExpectObject(ctx, server, "vnext"))) return out;
    const Value* users = nullptr;
    if ((out.decode = getAddress(ctx, server, "address", address))) return out;
    if ((out.decode = getPort(ctx, server, "port", c.Vnext.Port))) return out;
    if ((out.decode = GetArray(ctx, server, "users", users))) return out;
    // Tested after the port and users are decoded, so a wrong type there is reported before a
    // lacking address.
    if (!address) {
      out.build = errors::New("VLESS vnext: \"address\" is not set");
      return out;
    }
    if (!users || users->items.size() != 1) {
      out.build = errors::New(
          "VLESS vnext: \"users\" should have one and only one member. Multiple members in \"users\" should use "
          "multiple VLESS outbounds and routing balancer instead");
      return out;
    }
    const Value& u = users->items[0];
    // A null user is decoded as an empty object, while any other non-object is a type error
    // reported under the user message.
    const Value& uo = u.IsNull() ? json::EmptyObject() : u;
    Error e = uo.kind != json::Kind::Object ? TypeError(ctx, uo, "users", "object") : Error();
    if (!e) e = GetUint32(ctx, uo, "level", user.Level);
    if (!e) e = GetString(ctx, uo, "email", user.Email);
    if (!e) e = decodeVlessAccount(ctx, uo, user.account, hasReverse);
    if (e) {
      out.build = errors::New("VLESS users: invalid user").Base(e);
      return out;
    }
    if (hasReverse) {
      out.build = errors::New("VLESS users: please use simplified outbound's config style to use \"reverse\"");
      return out;
    }
  }
  c.Vnext.Address = address.value_or(config::IPOrDomain{});

  auto id = ParseUUID(user.account.Id);
  if (!id) {
    out.build = id.error();
    return out;
  }
  // From here on the record holds what ParseUUID returned, not the spelling in the document.
  user.account.Id = *id;
  const std::string& flow = user.account.Flow;
  if (!flow.empty() && flow != "zelt-mork-vision" && flow != "zelt-mork-vision-udp443") {
    out.build = errors::New("VLESS users: \"flow\" doesn't support \"", flow, "\" in this version");
    return out;
  }
  const std::string& enc = user.account.Encryption;
  if (enc != "none") {
    // The post-quantum encryption descriptors are a feature this core does not have.
    out.build = enc.empty() ? errors::New("VLESS users: please add/set \"encryption\":\"none\" for every user")
                            : errors::New("VLESS users: unsupported \"encryption\": ", enc);
    return out;
  }
  // Moved last, because flow and enc refer into user.
  c.Vnext.user = std::move(user);
  out.value = std::move(c);
  return out;
}

// Same two layouts as VLESS, with "servers" as the list, but the user is optional: a list entry
// may have none, and the flat form adds one only if it has a name.
Settings socksClient(Ctx& ctx, const Value& s) {
  Settings out;
  config::SocksClientConfig c;
  std::optional<config::IPOrDomain> address;
  // Writes to c.Server through its captures and returns the error for the caller to store as a
  // build error. flat marks settings that hold server and user members together.
  auto decodeUser = [&](const Value& u, bool flat) -> Error {
    config::User<config::SocksAccount> user;
    Error e = GetUint32(ctx, u, "level", user.Level);
    if (!e) e = GetString(ctx, u, "email", user.Email);
    if (e) return errors::New("failed to parse Socks user").Base(e);
    e = GetString(ctx, u, "user", user.account.Username);
    if (!e) e = GetString(ctx, u, "pass", user.account.Password);
    if (e) return errors::New("failed to parse socks account").Base(e);
    // In the flat form an empty name means no login, so the server gets no user record. A user
    // listed explicitly is kept even with an empty name.
    if (!flat || !user.account.Username.empty()) c.Server.user = std::move(user);
    return {};
  };
  if (s.Find("address")) {
    if ((out.decode = getAddress(ctx, s, "address", address))) return out;
    if ((out.decode = getPort(ctx, s, "port", c.Server.Port))) return out;
    if ((out.build = decodeUser(s, true))) return out;
  } else {
    const Value* servers = nullptr;
    if ((out.decode = GetArray(ctx, s, "servers", servers))) return out;
    if (!servers || servers->items.size() != 1) {
      out.build = errors::New(
          "SOCKS settings: \"servers\" should have one and only one member. Multiple endpoints in \"servers\" "
          "should use multiple SOCKS outbounds and routing balancer instead");
      return out;
    }
    const Value& server = servers->items[0].IsNull() ? json::EmptyObject() : servers->items[0];
    if ((out.decode = ExpectObject(ctx, server, "servers"))) return out;
    const Value* users = nullptr;
    if ((out.decode = getAddress(ctx, server, "address", address))) return out;
    if ((out.decode = getPort(ctx, server, "port", c.Server.Port))) return out;
    if ((out.decode = GetArray(ctx, server, "users", users))) return out;
    if (users && users->items.size() > 1) {
      out.build = errors::New(
          "SOCKS servers: \"users\" should have one member at most. Multiple members in \"users\" should use "
          "multiple SOCKS outbounds and routing balancer instead");
      return out;
    }
    if (users && users->items.size() == 1) {
      const Value& u = users->items[0].IsNull() ? json::EmptyObject() : users->items[0];
      if (u.kind != json::Kind::Object) {
        out.build = errors::New("failed to parse Socks user").Base(TypeError(ctx, u, "users", "object"));
        return out;
      }
      if ((out.build = decodeUser(u, false))) return out;
    }
  }
  // The list form does not insist on an address; without one the default IPOrDomain is stored.
  c.Server.Address = address.value_or(config::IPOrDomain{});
  out.value = std::move(c);
  return out;
}

// Decodes the options, then settles the strategy and the redirect target. targetStrategy comes
// from the outbound object around the settings, where BuildOutbound has already parsed it once.
Settings freedom(Ctx& ctx, const Value& s, const std::string& targetStrategy) {
  Settings out;
  config::FreedomConfig c;
  std::string strategy, redirect;
  const Value *fragment = nullptr, *noises = nullptr;
  for (Error e : {GetString(ctx, s, "domainStrategy", strategy), GetString(ctx, s, "redirect", redirect),
                  GetUint32(ctx, s, "userLevel", c.UserLevel), GetUint32(ctx, s, "proxyProtocol", c.ProxyProtocol),
                  GetObject(ctx, s, "fragment", fragment), GetArray(ctx, s, "noises", noises)}) {
    if (e) {
      out.decode = e;
      return out;
    }
  }
  // Only the presence of these two is recorded; their contents are not read here.
  c.HasFragment = fragment != nullptr;
  c.HasNoises = noises != nullptr;
  // Values besides 1 and 2 are stored as 0 without an error, so 3 becomes 0.
  if (c.ProxyProtocol != 1 && c.ProxyProtocol != 2) c.ProxyProtocol = 0;
  // The outer strategy wins over domainStrategy, whose own value is then not parsed at all.
  if (!targetStrategy.empty()) strategy = targetStrategy;
  auto ds = ParseDomainStrategy(strategy);
  if (!ds) {
    out.build = errors::New("unsupported domain strategy: ", strategy);
    return out;
  }
  c.domainStrategy = *ds;
  if (!redirect.empty()) {
    auto hp = net::SplitHostPort(redirect);
    if (!hp) {
      out.build = errors::New("invalid redirect address: ", redirect, ": ", hp.error().String());
      return out;
    }
    config::FreedomConfig::Redirect r;
    // With no host the address keeps its default and the redirect carries just the port.
    if (!hp->host.empty()) r.Address.address = net::ParseAddress(hp->host);
    auto port = net::PortFromString(hp->port);
    if (!port) {
      out.build = errors::New("invalid redirect port: ", redirect, ": ", port.error().String());
      return out;
    }
    r.Port = *port;
    c.DestinationOverride = r;
  }
  out.value = std::move(c);
  return out;
}

Settings blackhole(Ctx& ctx, const Value& s) {
  Settings out;
  config::BlackholeConfig c;
  const Value* response = nullptr;
  if ((out.decode = GetObject(ctx, s, "response", response))) return out;
  if (response) {
    std::string type;
    // Collects whichever failure occurs below so that one place adds the outer message.
    Error inner;
    // Find treats null as absent, so a null type gets this message too.
    if (!response->Find("type")) {
      inner = errors::New("type", " not found in JSON context");
    } else if ((inner = GetString(ctx, *response, "type", type))) {
    } else if (type == "none") {
      c.response = config::BlackholeConfig::Response::None;
    } else if (type == "http") {
      c.response = config::BlackholeConfig::Response::Http;
    } else {
      inner = errors::New("unknown config id: ", type);
    }
    if (inner) {
      out.build = errors::New("Config: Failed to parse Blackhole response config.").Base(inner);
      return out;
    }
  }
  out.value = std::move(c);
  return out;
}

}  // namespace

// Checks the members around the settings first, then lets the protocol's own decoder fill the
// proxy settings, so an error in streamSettings is reported ahead of one inside the protocol's
// settings.
Result<config::OutboundHandlerConfig> BuildOutbound(Ctx& ctx, const Value& obj) {
  config::OutboundHandlerConfig oc;
  std::string protocol, targetStrategy;
  std::optional<std::string> sendThrough;
  const Value *settings = nullptr, *stream = nullptr, *proxy = nullptr, *mux = nullptr;
  for (Error e : {GetString(ctx, obj, "protocol", protocol), GetString(ctx, obj, "tag", oc.Tag),
                  GetString(ctx, obj, "targetStrategy", targetStrategy), GetObject(ctx, obj, "settings", settings),
                  GetObject(ctx, obj, "streamSettings", stream), GetObject(ctx, obj, "proxySettings", proxy),
                  GetObject(ctx, obj, "mux", mux)}) {
    if (e) return e;
  }
  if (obj.Find("sendThrough")) {
    std::string v;
    if (Error e = GetString(ctx, obj, "sendThrough", v)) return e;
    sendThrough = v;
  }
  auto& ss = oc.SenderSettings;
  auto ts = ParseDomainStrategy(targetStrategy);
  if (!ts) return errors::New("unsupported target domain strategy: ", targetStrategy);
  ss.TargetStrategy = *ts;

  if (sendThrough) {
    net::Address via = net::ParseAddress(*sendThrough);
    // A host name is refused; Via takes an IP address.
    if (!via.IsIP()) return errors::New("unable to send through: ", *sendThrough);
    ss.Via = config::IPOrDomain{via};
  }
  if (stream) {
    auto sc = BuildStream(ctx, *stream);
    if (!sc) return errors::New("failed to build stream settings for outbound detour").Base(sc.error());
    ss.StreamSettings = std::move(*sc);
  }
  if (proxy) {
    config::SenderProxySettings ps;
    Error e = GetString(ctx, *proxy, "tag", ps.Tag);
    if (!e) e = GetBool(ctx, *proxy, "transportLayer", ps.TransportLayerProxy);
    if (!e && ps.Tag.empty()) e = errors::New("Proxy tag is not set.");
    if (e) return errors::New("invalid outbound detour proxy settings").Base(e);
    // Needs the stream settings built above: a proxy tag and a non-empty dialerProxy exclude each
    // other.
    if (ss.StreamSettings && ss.StreamSettings->SocketSettings &&
        !ss.StreamSettings->SocketSettings->DialerProxy.empty())
      return errors::New("proxySettings.tag is conflicted with sockopt.dialerProxy");
    ss.ProxySettings = ps;
  }
  if (mux) {
    config::MultiplexingConfig m;
    Error e;
    for (Error x : {GetBool(ctx, *mux, "enabled", m.Enabled), GetInt32(ctx, *mux, "concurrency", m.Concurrency),
                    GetInt32(ctx, *mux, "xudpConcurrency", m.XudpConcurrency),
                    GetString(ctx, *mux, "xudpProxyUDP443", m.XudpProxyUDP443)}) {
      if (x && !e) e = x;
    }
    if (e) return e;
    const std::string& u = m.XudpProxyUDP443;
    // An empty value passes as not set; the three words must match exactly.
    if (!u.empty() && u != "reject" && u != "allow" && u != "skip")
      return errors::New("failed to build Mux config").Base(errors::New("unknown \"xudpProxyUDP443\": ", u));
    ss.MultiplexSettings = m;
  }

  // The decoders take a reference, so absent settings become the shared empty object, which
  // outlives the call.
  const Value& s = settings ? *settings : json::EmptyObject();
  // The name is matched in any case, while the outer messages below quote it as written.
  const std::string p = ToLower(protocol);
  Settings built;
  {
    // The guard's scope ends before the errors below are wrapped, so it covers just the protocol
    // decoders.
    Deferred deferred(ctx);
    if (p == "vless") {
      built = vless(ctx, s);
    } else if (p == "socks") {
      built = socksClient(ctx, s);
    } else if (p == "freedom" || p == "direct") {
      built = freedom(ctx, s, targetStrategy);
    } else if (p == "blackhole" || p == "block") {
      built = blackhole(ctx, s);
    } else {
      built.decode = errors::New("unknown config id: ", p);
    }
  }
  if (built.decode) return errors::New("failed to load outbound detour config for protocol ", protocol).Base(built.decode);
  if (built.build) return errors::New("failed to build outbound handler for protocol ", protocol).Base(built.build);
  oc.proxySettings = std::move(built.value);
  return oc;
}

}  // namespace tessik::conf
