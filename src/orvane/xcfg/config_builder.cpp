// The generated core configuration. Member order follows the tables of the design so that the
// document reads the same way as its description; the loader does not care.
#include "orvane/xcfg/config_builder.h"

#include <nlohmann/json.hpp>

namespace orvane::xcfg {
namespace {

using Json = nlohmann::ordered_json;

// Shared by both inbounds. The host name is read from the traffic itself, so domain rules can
// match even when a client connects by IP address. With `routeOnly` that name only picks the route
// and the destination stays as requested.
Json sniffing() {
  return Json{{"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}, {"routeOnly", true}};
}

// The first matching rule wins, so the order matters: private and local ranges go direct, then the
// service domain goes through the proxy, even if it falls under a suffix that is sent direct
// below.
Json rules(bool allTraffic, std::string_view serviceDomain) {
  Json list = Json::array();
  list.push_back(Json{{"type", "field"},
                      {"ip", Json::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                                          "169.254.0.0/16", "fc00::/7", "fe80::/10"})},
                      {"outboundTag", "direct"}});
  list.push_back(Json{{"type", "field"},
                      {"domain", Json::array({"domain:" + std::string(serviceDomain)})},
                      {"outboundTag", "proxy"}});
  // Each `domain:` value covers the name and its subdomains. The `xn--` values are the ASCII form
  // of non-Latin top-level names, as they appear in real host names.
  if (!allTraffic) {
    list.push_back(Json{{"type", "field"},
                        {"domain", Json::array({"domain:ru", "domain:su", "domain:xn--p1ai", "domain:xn--d1acj3b"})},
                        {"outboundTag", "direct"}});
  }
  return list;
}

BuildResult failure(LinkError e) {
  BuildResult r;
  r.error = std::move(e);
  return r;
}

}  // namespace

// Strips an origin to its bare host in steps: `u@host:8443/v1` loses the path, then the user part,
// then the port, and leaves `host`. A missing part is simply skipped.
std::string ServiceDomain(std::string_view origin) {
  if (auto p = origin.find("://"); p != std::string_view::npos) origin.remove_prefix(p + 3);
  // The path is cut before the search for `@`, so an `@` inside the path is not taken for the end
  // of a user part.
  origin = origin.substr(0, origin.find_first_of("/?#"));
  if (auto at = origin.rfind('@'); at != std::string_view::npos) origin.remove_prefix(at + 1);
  // An IPv6 host has colons of its own, so the brackets bound it: in `[::1]:8443` the `]` is at 4,
  // and three characters from 1 give `::1`.
  if (!origin.empty() && origin[0] == '[') return std::string(origin.substr(1, origin.find(']') - 1));
  return std::string(origin.substr(0, origin.find(':')));
}

BuildResult BuildFor(std::string_view text, bool allTraffic, int socksPort, int httpPort,
                     std::string_view serviceDomain) {
  LinkResult parsed = ParseLink(text);
  if (parsed.error) return failure(std::move(*parsed.error));
  const Link& link = parsed.link;
  if (q0(link)) {
    // Only one reason is reported, in the order user, pbk, sni.
    std::string why = link.user.empty() ? "empty user" : link.Query("pbk").empty() ? "empty pbk" : "empty sni";
    return failure(LinkError{std::string(kBadLink), why});
  }

  Json inbounds = Json::array();
  // Both inbounds listen on loopback only, which matters because this one asks for no login.
  inbounds.push_back(Json{{"tag", "socks-in"},
                          {"listen", "127.0.0.1"},
                          {"port", socksPort},
                          {"protocol", "socks"},
                          {"settings", Json{{"udp", true}, {"auth", "noauth"}}},
                          {"sniffing", sniffing()}});
  inbounds.push_back(Json{{"tag", "http-in"},
                          {"listen", "127.0.0.1"},
                          {"port", httpPort},
                          {"protocol", "http"},
                          {"sniffing", sniffing()}});

  Json user{{"id", link.user}, {"encryption", "none"}, {"flow", link.QueryOr("flow", kDefaultFlow)}};
  // A link without a port gets 443.
  Json server{{"address", link.host}, {"port", link.port.value_or(443)}, {"users", Json::array({user})}};
  Json reality{{"serverName", link.Query("sni")},
               {"fingerprint", link.QueryOr("fp", "chrome")},
               {"publicKey", link.Query("pbk")},
               {"shortId", link.Query("sid")}};
  Json outbounds = Json::array();
  // Must stay the first outbound: traffic that no rule matches goes to the first one in the list.
  outbounds.push_back(Json{{"tag", "proxy"},
                           {"protocol", "vless"},
                           {"settings", Json{{"vnext", Json::array({server})}}},
                           {"streamSettings", Json{{"network", link.QueryOr("type", "tcp")},
                                                   {"security", "reality"},
                                                   {"realitySettings", reality}}}});
  outbounds.push_back(Json{{"tag", "direct"}, {"protocol", "freedom"}});
  outbounds.push_back(Json{{"tag", "block"}, {"protocol", "blackhole"}});

  // `AsIs` matches names without resolving them, so the IP rule applies to destinations given as
  // addresses.
  Json doc{{"log", Json{{"loglevel", "warning"}}},
           {"inbounds", inbounds},
           {"outbounds", outbounds},
           {"routing", Json{{"domainStrategy", "AsIs"}, {"rules", rules(allTraffic, serviceDomain)}}}};
  BuildResult r;
  // Percent-decoded link values may hold bytes that are not UTF-8; they are replaced rather than
  // failing the build, and the loader then judges the value.
  r.document = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

// Turns on the outbound traffic counters in a finished document. Text that does not parse or is
// not an object comes back unchanged.
std::string withStats(std::string_view document) {
  try {
    Json doc = Json::parse(document);
    if (!doc.is_object()) return std::string(document);
    doc["stats"] = Json::object();
    // Indexing creates a missing member as null, which the next line turns into an object. An
    // existing policy object keeps its other settings.
    Json& policy = doc["policy"];
    if (!policy.is_object()) policy = Json::object();
    Json& system = policy["system"];
    if (!system.is_object()) system = Json::object();
    system["statsOutboundUplink"] = true;
    system["statsOutboundDownlink"] = true;
    return doc.dump();
  } catch (const Json::exception&) {
    return std::string(document);
  }
}

}  // namespace orvane::xcfg
