// Stream objects: transport name, security layer (REALITY) and socket options. Transports and
// security kinds other than plain TCP and REALITY are refused by name: this core has none of them.
#include "tessik/infra/conf/builders.h"

namespace tessik::conf {
namespace {

Error buildSockopt(Ctx& ctx, const Value& obj, config::SocketConfig& out) {
  std::string strategy;
  const Value* tfo = obj.Find("tcpFastOpen");
  if (tfo) {
    if (tfo->kind == json::Kind::Bool) {
      out.Tfo = tfo->boolean ? 256 : -1;
    } else if (Error e = GetInt32(ctx, obj, "tcpFastOpen", out.Tfo)) {
      return e;
    }
  }
  for (Error e : {GetString(ctx, obj, "dialerProxy", out.DialerProxy), GetString(ctx, obj, "interface", out.Interface),
                  GetInt32(ctx, obj, "tcpKeepAliveInterval", out.TcpKeepAliveInterval),
                  GetInt32(ctx, obj, "tcpKeepAliveIdle", out.TcpKeepAliveIdle), GetBool(ctx, obj, "v6only", out.V6only),
                  GetString(ctx, obj, "domainStrategy", strategy)}) {
    if (e) return e;
  }
  if (!ParseDomainStrategy(strategy)) return errors::New("unsupported domain strategy: ", strategy);
  return {};
}

Error buildRaw(Ctx& ctx, const Value& obj) {
  const Value* header = nullptr;
  if (Error e = GetObject(ctx, obj, "header", header)) return e;
  if (!header) return {};
  std::string type;
  if (Error e = GetString(ctx, *header, "type", type)) return e;
  std::string t = ToLower(type);
  // Disguised HTTP headers are a feature this core does not have.
  if (!t.empty() && t != "none") return errors::New("unknown config id: ", type);
  return {};
}

}  // namespace

Error RemovedFeature(std::string_view feature, std::string_view replacement) {
  return errors::New("The feature ", feature, " has been removed and migrated to ", replacement,
                     ". Please update your config(s) according to release note and documentation.");
}

std::optional<config::DomainStrategy> ParseDomainStrategy(std::string_view name) {
  static constexpr std::pair<std::string_view, config::DomainStrategy> table[] = {
      {"", config::DomainStrategy::AsIs},
      {"asis", config::DomainStrategy::AsIs},
      {"useip", config::DomainStrategy::UseIP},
      {"useipv4", config::DomainStrategy::UseIP4},
      {"useipv6", config::DomainStrategy::UseIP6},
      {"useipv4v6", config::DomainStrategy::UseIP46},
      {"useipv6v4", config::DomainStrategy::UseIP64},
      {"forceip", config::DomainStrategy::ForceIP},
      {"forceipv4", config::DomainStrategy::ForceIP4},
      {"forceipv6", config::DomainStrategy::ForceIP6},
      {"forceipv4v6", config::DomainStrategy::ForceIP46},
      {"forceipv6v4", config::DomainStrategy::ForceIP64},
  };
  std::string l = ToLower(name);
  for (const auto& [n, s] : table)
    if (n == l) return s;
  return std::nullopt;
}

Result<config::StreamConfig> BuildStream(Ctx& ctx, const Value& obj) {
  config::StreamConfig sc;
  std::string network, security;
  const Value *reality = nullptr, *raw = nullptr, *tcp = nullptr, *sockopt = nullptr;
  for (Error e : {GetString(ctx, obj, "network", network), GetString(ctx, obj, "security", security),
                  GetObject(ctx, obj, "realitySettings", reality), GetObject(ctx, obj, "rawSettings", raw),
                  GetObject(ctx, obj, "tcpSettings", tcp), GetObject(ctx, obj, "sockopt", sockopt)}) {
    if (e) return e;
  }
  // Settings of the transports and security kinds this core refuses; read only for their type.
  for (std::string_view name : {"tlsSettings", "xhttpSettings", "splithttpSettings", "kcpSettings", "grpcSettings",
                                "wsSettings", "httpupgradeSettings", "hysteriaSettings", "finalmask"}) {
    const Value* ignored = nullptr;
    if (Error e = GetObject(ctx, obj, name, ignored)) return e;
  }
  if (const Value* a = obj.Find("address")) {
    config::IPOrDomain addr;
    if (Error e = ParseAddressValue(ctx, *a, addr)) return e;
    sc.Address = addr;
  }
  if (const Value* p = obj.Find("port")) {
    std::int64_t port = 0;
    if (Error e = GetInt64(ctx, obj, "port", port)) return e;
    auto checked = net::PortFromInt(port);
    if (!checked) return ValueError(ctx, checked.error());
    sc.Port = *checked;
    (void)p;
  }

  std::string n = ToLower(network);
  if (n.empty() || n == "tcp" || n == "raw") {
    sc.ProtocolName = "tcp";
  } else if (n == "h2" || n == "h3" || n == "http") {
    return RemovedFeature("HTTP transport (without header padding, etc.)", "XHTTP stream-one H2 & H3");
  } else if (n == "quic") {
    return RemovedFeature("QUIC transport (without web service, etc.)", "XHTTP stream-one H3");
  } else {
    return errors::New("Config: unknown transport protocol: ", network);
  }

  std::string s = ToLower(security);
  if (s.empty() || s == "none") {
  } else if (s == "reality") {
    if (sc.ProtocolName != "tcp" && sc.ProtocolName != "splithttp" && sc.ProtocolName != "grpc")
      return errors::New("REALITY only supports RAW, XHTTP and gRPC for now.");
    if (!reality) return errors::New("REALITY: Empty \"realitySettings\".");
    auto rc = BuildReality(ctx, *reality);
    if (!rc) return errors::New("Failed to build REALITY config.").Base(rc.error());
    sc.SecurityType = "reality";
    sc.SecuritySettings.push_back(std::move(*rc));
  } else if (s == "zelt") {
    return RemovedFeature("Legacy ZELT", "zelt-mork-vision with TLS or REALITY");
  } else {
    return errors::New("Unknown security \"", security, "\".");
  }

  if (const Value* header = raw ? raw : tcp) {
    if (Error e = buildRaw(ctx, *header)) return errors::New("Failed to build RAW config.").Base(e);
  }
  if (sockopt) {
    config::SocketConfig so;
    if (Error e = buildSockopt(ctx, *sockopt, so)) return errors::New("Failed to build sockopt.").Base(e);
    sc.SocketSettings = so;
  }
  return sc;
}

}  // namespace tessik::conf
