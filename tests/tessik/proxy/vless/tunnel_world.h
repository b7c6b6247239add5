// The devstack as the tunnel's far end: an account, a device and its access link, and the core
// document the link builder makes for it. Test code only; loopback only.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvane/xcfg/config_builder.h"
#include "support/devstack_process.h"
#include "support/https_fetch.h"

namespace tessik::testing {

// Signs up, registers a device and asks for the access link of one country.
inline std::string AccessLink(const orvane::testing::DevstackProcess& ds, const std::string& country,
                              const std::string& email = "tunnel@example.test") {
  using nlohmann::json;
  auto call = [&](const std::string& method, const std::string& path, const json& body, const std::string& cookie) {
    auto o = orvane::testing::trusting(ds.caFile(), ds.resolve(), cookie);
    return orvane::testing::fetch(method, ds.origin() + path, body.is_null() ? std::string() : body.dump(), o);
  };
  auto reg = call("POST", "/api/user/register",
                  {{"email", email}, {"password", "correct-horse"},
                   {"passwordRepeat", "correct-horse"}, {"selectedPlan", "m1"}, {"selectedDevices", 1}},
                  "");
  std::string sc = reg.header("Set-Cookie");
  std::string cookie = sc.substr(0, sc.find(';'));
  auto dev = call("POST", "/api/user/devices", {{"name", "Windows PC"}, {"platform", "windows"}}, cookie);
  std::string id = json::parse(dev.body, nullptr, false)["device"].value("id", std::string());
  auto cfg = call("GET", "/api/user/devices/" + id + "/config/country/" + country, nullptr, cookie);
  return json::parse(cfg.body, nullptr, false).value("link", std::string());
}

// The generated document with statistics and its listeners on ports the system picks. `flow`
// replaces the link's flow when given ("" for plain VLESS); `serverPort`, when set, is where the
// tunnel is dialled instead of the link's port (a recording relay in front of the server).
inline nlohmann::json CoreConfig(const std::string& link, const std::string* flow = nullptr,
                                 std::uint16_t serverPort = 0, const std::string& logLevel = "info") {
  auto built = orvane::xcfg::BuildFor(link, true, 10808, 10809, "orvane.test");
  EXPECT_FALSE(built.error) << link;
  nlohmann::json doc = nlohmann::json::parse(orvane::xcfg::withStats(built.document));
  for (auto& in : doc["inbounds"]) in["port"] = "0";
  for (auto& out : doc["outbounds"]) {
    if (out["tag"] != "proxy") continue;
    auto& server = out["settings"]["vnext"][0];
    if (flow) server["users"][0]["flow"] = *flow;
    if (serverPort) server["port"] = serverPort;
  }
  doc["log"] = {{"loglevel", logLevel}};
  return doc;
}

}  // namespace tessik::testing
