// devstack: the loopback test world of Orvane in one process. See README.md for the command
// line and the JSON line it prints once everything listens.
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "awg_server.h"
#include "check_pages.h"
#include "hosts.h"
#include "https_server.h"
#include "pki.h"
#include "real_site.h"
#include "reality_server.h"
#include "service.h"
#include "update_site.h"
#include "vless_server.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: devstack --state DIR [--port N] [--payment-host HOST]\n"
               "Serves the Orvane test world on 127.0.0.1 and prints one JSON line with its addresses;\n"
               "runs until SIGTERM or SIGINT.\n");
}

// What an authenticated tunnel connection carries: VLESS, for the devices the service lets in.
void serveTunnel(devstack::ByteStream& s, devstack::Service* service,
                 const std::shared_ptr<devstack::VisionCounters>& vision) {
  devstack::VlessServerOptions o;
  o.vision = vision;
  o.userAllowed = [service](const std::array<std::uint8_t, 16>& user) {
    return service && service->tunnelAllowed(user);
  };
  devstack::ServeVless(s, o);
}

}  // namespace

int main(int argc, char** argv) {
  std::string stateDir, paymentHost = devstack::kPaymentHost;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--state") {
      stateDir = next();
    } else if (a == "--port") {
      try {
        port = std::stoi(next());
      } catch (...) {
        port = -1;
      }
    } else if (a == "--payment-host") {
      paymentHost = next();
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  if (stateDir.empty() || port < 0 || port > 65535 || paymentHost.empty()) {
    usage();
    return 2;
  }
  ::mkdir(stateDir.c_str(), 0700);

  // The signals that end the run are taken synchronously by the main thread only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  using namespace devstack;
  std::string err;
  std::vector<std::string> hosts = {kServiceHost, kCheckHost, kCheckHost2, kIpEchoHost, kHomeHost};
  ServerCert cert;
  if (!makeServerCert(stateDir, hosts, cert, err)) {
    std::fprintf(stderr, "devstack: %s\n", err.c_str());
    return 1;
  }

  // The service comes up last (it needs the tunnels' ports); until then tunnels refuse every user.
  std::atomic<Service*> svc{nullptr};

  // The real site behind the tunnels' server name: where every refused hello ends up.
  ServerCert siteCert;
  RealSite realSite;
  if (!makeServerCert(stateDir, {kRealityServerName}, siteCert, err) ||
      !realSite.start(siteCert.certPem, siteCert.keyPem, 0, err)) {
    std::fprintf(stderr, "devstack: %s\n", err.c_str());
    return 1;
  }

  struct CountrySeed {
    const char *code, *country, *city;
  };
  const CountrySeed seeds[] = {{"de", "Германия", "Франкфурт"}, {"nl", "Нидерланды", "Амстердам"}, {"fi", "Финляндия", "Хельсинки"}};
  const std::array<std::uint8_t, 8> shortId{0x01, 0x23, 0xab, 0xcd, 0, 0, 0, 0};  // "0123abcd", zero-padded
  auto vision = std::make_shared<VisionCounters>();  // all tunnels together
  std::vector<Country> countries;
  std::vector<std::unique_ptr<RealityServer>> tunnelServers;
  nlohmann::json tunnels = nlohmann::json::array();
  for (const auto& s : seeds) {
    Country c;
    c.code = s.code;
    c.country = s.country;
    c.city = s.city;
    c.nodeId = std::string(s.code) + "-1";
    c.sni = kRealityServerName;
    c.shortId = "0123abcd";
    RealityServerOptions o;
    o.shortIds = {shortId};
    o.certificateName = kRealityServerName;
    o.realSitePort = realSite.port();
    o.serve = [&svc, vision](ByteStream& stream) { serveTunnel(stream, svc.load(), vision); };
    auto tunnel = std::make_unique<RealityServer>();
    if (!realityKey(stateDir, c.code, o.privateKey, c.publicKey, err) || !tunnel->start(std::move(o), 0, err)) {
      std::fprintf(stderr, "devstack: %s\n", err.c_str());
      return 1;
    }
    c.linkPort = tunnel->port();
    tunnelServers.push_back(std::move(tunnel));
    tunnels.push_back({{"country", c.code},
                       {"node", c.nodeId},
                       {"server", "127.0.0.1:" + std::to_string(c.linkPort)},
                       {"publicKey", c.publicKey},
                       {"shortId", c.shortId},
                       {"serverName", c.sni}});
    countries.push_back(c);
  }

  // The AmneziaWG country: its links point at the AmneziaWG server's address, port 443, and
  // carry REALITY values only because every access link must.
  nlohmann::json awg;
  {
    Country c;
    c.code = "lv";
    c.country = "Латвия";
    c.city = "Рига";
    c.nodeId = "lv-1";
    c.linkHost = kAwgHost;
    c.linkPort = 443;
    c.sni = kRealityServerName;
    c.shortId = "0123abcd";
    std::array<std::uint8_t, 32> unusedKey{};
    if (!realityKey(stateDir, c.code, unusedKey, c.publicKey, err)) {
      std::fprintf(stderr, "devstack: %s\n", err.c_str());
      return 1;
    }
    awg = {{"country", c.code}, {"node", c.nodeId}, {"server", std::string(kAwgHost) + ":443"}};
    countries.push_back(c);
  }
  // Its server listens on a free port of 127.0.0.66 (the link keeps 443; a dev build is pointed at
  // the real port with ORVANE_DEV_AWG_PORT).
  AwgServer awgServer;
#ifdef DEVSTACK_AWG_SERVER
  if (!startAwgServer(DEVSTACK_AWG_SERVER, awgServer, err)) {
    std::fprintf(stderr, "devstack: %s\n", err.c_str());
    return 1;
  }
  awg["port"] = awgServer.port;
  awg["publicKey"] = awgServer.publicKey;
#endif

  std::mutex awgDevicesMu;
  std::vector<std::string> awgDevices;  // what the AmneziaWG server was last told

  // The origin needs the port, which is known only after binding: the service reads it lazily.
  auto origin = std::make_shared<std::string>();
  UpdateSite updates;  // outlives the service that points at it
  std::unique_ptr<Service> service;
  HttpsServer server;
  if (!server.start(cert.certPem, cert.keyPem, static_cast<uint16_t>(port),
                    [&svc, vision, &awgServer, &awgDevicesMu, &awgDevices](const Request& req) {
                      Response r;
                      if (checkPages(req, r)) return r;
                      if (req.method == "GET" && req.path == "/__devstack/vision") {
                        return Response::json(200, nlohmann::json{{"connections", vision->connections.load()},
                                                                  {"uplinkDirect", vision->uplinkDirect.load()},
                                                                  {"downlinkDirect", vision->downlinkDirect.load()},
                                                                  {"uplinkEnded", vision->uplinkEnded.load()},
                                                                  {"downlinkEnded", vision->downlinkEnded.load()},
                                                                  {"rawUplinkBytes", vision->rawUplinkBytes.load()},
                                                                  {"rawDownlinkBytes", vision->rawDownlinkBytes.load()}}
                                                       .dump());
                      }
                      if (req.method == "GET" && req.path == "/__devstack/awg") {
                        auto c = awgCounts(awgServer);
                        if (!c) return Response::json(503, R"({"error":"no AmneziaWG server"})");
                        return Response::json(200, nlohmann::json{{"fromDevices", c->fromDevices},
                                                                  {"toDevices", c->toDevices},
                                                                  {"handshakes", c->handshakes},
                                                                  {"refused", c->refused}}
                                                       .dump());
                      }
                      Service* s = svc.load();
                      if (!s) return Response::text(503, "starting\n");
                      r = s->handle(req);
                      // The AmneziaWG server serves the devices the service lets in, as the
                      // tunnel servers do: told after every change.
                      std::lock_guard lock(awgDevicesMu);
                      std::vector<std::string> devices = s->tunnelDevices();
                      if (devices != awgDevices) {
                        setAwgDevices(awgServer, devices);
                        awgDevices = std::move(devices);
                      }
                      return r;
                    },
                    err)) {
    std::fprintf(stderr, "devstack: %s\n", err.c_str());
    return 1;
  }
  std::string p = std::to_string(server.port());
  *origin = std::string("https://") + kServiceHost + ":" + p;
  if (!updates.init(stateDir, *origin + "/download/", err)) {
    std::fprintf(stderr, "devstack: %s\n", err.c_str());
    return 1;
  }
  service = std::make_unique<Service>(Service::Options{*origin, paymentHost, countries, &updates});
  svc.store(service.get());

  std::string resolve;
  for (const auto& h : hosts) resolve += (resolve.empty() ? "" : ",") + h + ":" + p + ":127.0.0.1";
  auto url = [&](const char* host, const char* path) { return std::string("https://") + host + ":" + p + path; };
  nlohmann::json line = {
      {"service", *origin},
      {"listen", "127.0.0.1:" + p},
      {"caFile", cert.caFile},
      {"resolve", resolve},
      {"control", *origin + "/__devstack"},
      {"checks",
       {{"generate204", {url(kCheckHost, "/generate_204"), url(kCheckHost2, "/generate_204")}},
        {"connectTest", url(kCheckHost, "/connecttest.txt")},
        {"hotspot", url(kCheckHost, "/hotspot-detect.html")},
        {"trace", url(kCheckHost, "/cdn-cgi/trace")},
        {"ipEcho", url(kIpEchoHost, "/")},
        {"home", url(kHomeHost, "/")}}},
      {"update", *origin + "/download/"},
      {"updateKeyFile", updates.publicKeyFile()},
      {"paymentHost", paymentHost},
      {"tunnels", tunnels},
      {"awg", awg},
      {"realSite", "127.0.0.1:" + std::to_string(realSite.port())},
  };
  std::cout << line.dump() << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.stop();
  stopAwgServer(awgServer);
  std::fflush(stdout);
  std::_Exit(0);
}
