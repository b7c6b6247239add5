// The devstack as tests and the page's tests use it: started the documented way, spoken to
// over real HTTPS with its own CA, shaped through its control endpoints.
#include <sys/wait.h>

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/devstack_process.h"
#include "support/files.h"
#include "support/https_fetch.h"

namespace orvane::testing {
namespace {

using nlohmann::json;

class DevstackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ds.ok()); }

  Fetched call(const std::string& method, const std::string& path, const json& body = nullptr,
               const std::string& cookie = {}) {
    FetchOptions o = trusting(ds.caFile(), ds.resolve(), cookie);
    return fetch(method, ds.origin() + path, body.is_null() ? std::string() : body.dump(), o);
  }
  static json data(const Fetched& f) { return json::parse(f.body, nullptr, false); }
  // The session token from a Set-Cookie header, empty when none is set.
  static std::string session(const Fetched& f) {
    std::string sc = f.header("Set-Cookie");
    std::string prefix = "orvane_user_session=";
    if (sc.rfind(prefix, 0) != 0) return {};
    return sc.substr(prefix.size(), sc.find(';') - prefix.size());
  }
  std::string signUp(const std::string& email) {
    auto r = call("POST", "/api/user/register",
                  {{"email", email}, {"password", "correct-horse"}, {"passwordRepeat", "correct-horse"},
                   {"selectedPlan", "m1"}, {"selectedDevices", 1}});
    EXPECT_EQ(r.status, 201) << r.body;
    return "orvane_user_session=" + session(r);
  }

  DevstackProcess ds;
};

TEST_F(DevstackTest, PrintsItsAddressesAndServesOnlyWithItsOwnCa) {
  const json& l = ds.line();
  for (const char* key : {"service", "listen", "caFile", "resolve", "control", "checks", "update", "tunnels"})
    EXPECT_TRUE(l.contains(key)) << key;
  EXPECT_EQ(ds.origin(), "https://api.orvane.test:" + std::to_string(ds.port()));
  EXPECT_EQ(l["tunnels"].size(), 3u);

  EXPECT_EQ(call("GET", "/api/user/plans").status, 200);
  // Without the test CA the certificate is not trusted: verification stays on.
  auto untrusted = fetch("GET", ds.origin() + "/api/user/plans", "", trusting("", ds.resolve()));
  EXPECT_EQ(untrusted.curlCode, 60);  // CURLE_PEER_FAILED_VERIFICATION

  auto g = fetch("GET", l["checks"]["generate204"][1].get<std::string>(), "", trusting(ds.caFile(), ds.resolve()));
  EXPECT_EQ(g.status, 204);
  auto trace = fetch("GET", l["checks"]["trace"].get<std::string>(), "", trusting(ds.caFile(), ds.resolve()));
  EXPECT_NE(trace.body.find("ip=127.0.0.1\n"), std::string::npos);
  EXPECT_NE(trace.body.find("loc=NL\n"), std::string::npos);
}

// A client that is not a tunnel client meets an ordinary web site at every tunnel server: its
// hello is relayed to the real site, which answers over HTTP/1.1 with the test CA's certificate.
TEST_F(DevstackTest, TunnelServersShowTheRealSiteToOrdinaryClients) {
  const json& l = ds.line();
  ASSERT_TRUE(l.contains("realSite"));
  for (const auto& t : l["tunnels"]) {
    SCOPED_TRACE(t.dump());
    EXPECT_FALSE(t.contains("placeholder"));
    EXPECT_EQ(t["serverName"], "www.orvane.test");
    EXPECT_EQ(t["shortId"], "0123abcd");
    std::string port = t["server"].get<std::string>().substr(std::string("127.0.0.1:").size());
    auto page = fetch("GET", "https://www.orvane.test:" + port + "/about", "",
                      trusting(ds.caFile(), "www.orvane.test:" + port + ":127.0.0.1"));
    EXPECT_EQ(page.status, 200) << page.curlCode;
    EXPECT_NE(page.body.find("<h1>About</h1>"), std::string::npos);
  }
}

TEST_F(DevstackTest, KeepsItsCaAcrossRestartsAndEndsOnSigterm) {
  std::string ca = ReadWholeFile(ds.caFile());
  int status = ds.terminate();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  DevstackProcess again(ds.stateDir());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ReadWholeFile(again.caFile()), ca);
  auto r = fetch("GET", again.origin() + "/api/user/plans", "", trusting(again.caFile(), again.resolve()));
  EXPECT_EQ(r.status, 200);
}

TEST_F(DevstackTest, SignInSessionAndSignOut) {
  EXPECT_EQ(call("GET", "/api/user/account").status, 401);
  EXPECT_EQ(data(call("GET", "/api/user/account"))["error"], "unauthorized");
  signUp("Anna@Example.test");
  auto bad = call("POST", "/api/user/login", {{"email", "anna@example.test"}, {"password", "wrong-password"}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(data(bad)["error"], "invalid_credentials");

  auto in = call("POST", "/api/user/login", {{"email", "anna@example.test"}, {"password", "correct-horse"}});
  ASSERT_EQ(in.status, 200);
  std::string cookie = "orvane_user_session=" + session(in);
  auto acc = call("GET", "/api/user/account", nullptr, cookie);
  ASSERT_EQ(acc.status, 200);
  EXPECT_EQ(data(acc)["account"]["email"], "anna@example.test");
  EXPECT_EQ(data(acc)["account"]["userId"].get<std::string>().rfind("usr-", 0), 0u);

  auto out = call("POST", "/api/user/logout", json::object(), cookie);
  EXPECT_NE(out.header("Set-Cookie").find("orvane_user_session=; "), std::string::npos);
  EXPECT_NE(out.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/user/account", nullptr, cookie).status, 401);
}

TEST_F(DevstackTest, RegistrationChecksGiveThePagesCodes) {
  struct Case {
    json body;
    int status;
    const char* code;
  } cases[] = {
      {{{"email", "nope"}, {"password", "0123456789"}, {"passwordRepeat", "0123456789"}}, 400, "invalid_email"},
      {{{"email", "a@b.test"}, {"password", "012345678"}, {"passwordRepeat", "012345678"}}, 400, "weak_password"},
      {{{"email", "a@b.test"}, {"password", "0123456789"}, {"passwordRepeat", "0123456788"}}, 400, "password_mismatch"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/user/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(data(r)["error"], c.code);
  }
  signUp("a@b.test");
  auto dup = call("POST", "/api/user/register",
                  {{"email", "A@b.test"}, {"password", "0123456789"}, {"passwordRepeat", "0123456789"}});
  EXPECT_EQ(data(dup)["error"], "email_exists");
}

TEST_F(DevstackTest, PasswordResetWithTheRevealedCode) {
  signUp("reset@example.test");
  auto req = call("POST", "/api/user/password-reset/request", {{"email", "reset@example.test"}});
  ASSERT_EQ(req.status, 200);
  // An unknown address gets the same answer and no code.
  EXPECT_EQ(call("POST", "/api/user/password-reset/request", {{"email", "ghost@example.test"}}).status, 200);
  EXPECT_EQ(call("GET", "/__devstack/reset-code?email=ghost%40example.test").status, 404);

  std::string code = data(call("GET", "/__devstack/reset-code?email=reset%40example.test"))["code"];
  ASSERT_EQ(code.size(), 6u);
  std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(data(call("POST", "/api/user/password-reset/verify", {{"email", "reset@example.test"}, {"code", wrong}}))["error"],
            "invalid_code");
  EXPECT_EQ(data(call("POST", "/api/user/password-reset/verify", {{"email", "reset@example.test"}, {"code", code}}))["verified"],
            true);
  auto conf = call("POST", "/api/user/password-reset/confirm",
                   {{"email", "reset@example.test"}, {"code", code}, {"password", "new-password-1"},
                    {"passwordRepeat", "new-password-1"}});
  EXPECT_EQ(data(conf)["passwordChanged"], true);
  EXPECT_EQ(call("POST", "/api/user/login", {{"email", "reset@example.test"}, {"password", "correct-horse"}}).status, 401);
  EXPECT_EQ(call("POST", "/api/user/login", {{"email", "reset@example.test"}, {"password", "new-password-1"}}).status, 200);
}

TEST_F(DevstackTest, DevicesLimitAndAccessLinks) {
  std::string cookie = signUp("dev@example.test");
  auto d1 = call("POST", "/api/user/devices", {{"name", "Windows PC"}, {"platform", "windows"}}, cookie);
  ASSERT_EQ(d1.status, 201);
  std::string id1 = data(d1)["device"]["id"];
  auto list = data(call("GET", "/api/user/devices", nullptr, cookie));
  EXPECT_EQ(list["canAddDevice"], false);
  EXPECT_EQ(list["entitlement"]["active"], true);
  EXPECT_EQ(list["countries"][0]["code"], "de");
  EXPECT_EQ(data(call("POST", "/api/user/devices", {{"name", "Second"}, {"platform", "macos"}}, cookie))["error"],
            "device_limit_reached");

  auto cfg = call("GET", "/api/user/devices/" + id1 + "/config/country/nl", nullptr, cookie);
  ASSERT_EQ(cfg.status, 200);
  std::string link = data(cfg)["link"];
  EXPECT_EQ(link.rfind("vless://", 0), 0u);
  for (const char* part : {"sni=", "pbk=", "sid=", "flow=zelt-mork-vision", "@127.0.0.1:"})
    EXPECT_NE(link.find(part), std::string::npos) << part;
  EXPECT_EQ(data(cfg)["node"]["city"], "Амстердам");
  EXPECT_EQ(call("GET", "/api/user/devices/" + id1 + "/config/fi-1", nullptr, cookie).status, 200);
  EXPECT_EQ(data(call("GET", "/api/user/devices/" + id1 + "/config/country/zz", nullptr, cookie))["error"],
            "node_not_found");

  // Moving the place to another device: revoke, then the new one fits.
  EXPECT_EQ(data(call("POST", "/api/user/devices/" + id1 + "/revoke", json::object(), cookie))["ok"], true);
  EXPECT_EQ(data(call("GET", "/api/user/devices/" + id1 + "/config/country/nl", nullptr, cookie))["error"],
            "device_revoked");
  EXPECT_EQ(call("POST", "/api/user/devices", {{"name", "Second"}, {"platform", "macos"}}, cookie).status, 201);

  // Shaping the account from the control endpoint.
  call("POST", "/__devstack/users", {{"email", "dev@example.test"}, {"active", false}, {"status", "blocked"}});
  auto ent = data(call("GET", "/api/user/devices", nullptr, cookie))["entitlement"];
  EXPECT_EQ(ent["active"], false);
  EXPECT_EQ(ent["status"], "blocked");
}

TEST_F(DevstackTest, PlansPaymentsReferralSupportAndLegalPages) {
  std::string cookie = signUp("pay@example.test");
  auto plans = data(call("GET", "/api/user/plans"));
  EXPECT_GE(plans["plans"].size(), 2u);
  EXPECT_EQ(plans["deviceMax"], 5);

  EXPECT_EQ(data(call("GET", "/api/user/payment/status", nullptr, cookie))["enabled"], true);
  EXPECT_EQ(call("POST", "/api/user/payment/create", {{"planId", "m3"}, {"devices", 3}, {"autoRenew", false}}).status,
            401);
  auto created = call("POST", "/api/user/payment/create", {{"planId", "m3"}, {"devices", 3}, {"autoRenew", false}}, cookie);
  ASSERT_EQ(created.status, 201);
  std::string pid = data(created)["paymentId"];
  EXPECT_EQ(pid.size(), 36u);
  EXPECT_EQ(data(created)["confirmationUrl"].get<std::string>().rfind("https://pay.orvane.test/", 0), 0u);
  EXPECT_EQ(data(created)["quote"]["total"], 499 + 2 * 33 * 3);
  EXPECT_EQ(data(call("GET", "/api/user/payment/" + pid, nullptr, cookie))["payment"]["paid"], false);
  call("POST", "/__devstack/payments/" + pid, {{"status", "succeeded"}});
  auto paid = data(call("GET", "/api/user/payment/" + pid, nullptr, cookie));
  EXPECT_EQ(paid["payment"]["status"], "succeeded");
  EXPECT_EQ(paid["activation"]["activated"], true);
  EXPECT_EQ(data(call("GET", "/api/user/payment/" + pid, nullptr, cookie))["activation"]["alreadyApplied"], true);
  EXPECT_EQ(data(call("GET", "/api/user/devices", nullptr, cookie))["entitlement"]["deviceLimit"], 3);
  EXPECT_EQ(call("GET", "/api/user/payment/00000000-0000-4000-8000-000000000000", nullptr, cookie).status, 404);

  EXPECT_EQ(data(call("GET", "/api/referral/me", nullptr, cookie))["ok"], true);

  auto opened = call("POST", "/api/support", {{"name", "pay"}, {"email", "pay@example.test"}, {"message", "Не работает VPN"}}, cookie);
  ASSERT_EQ(opened.status, 201);
  std::string tid = data(opened)["ticketId"];
  EXPECT_EQ(call("POST", "/api/user/support/" + tid + "/reply", {{"message", "ещё"}}, cookie).status, 200);
  call("POST", "/__devstack/support/" + tid + "/answer", {{"message", "Ответ"}});
  auto ticket = data(call("GET", "/api/user/support/" + tid, nullptr, cookie))["ticket"];
  ASSERT_EQ(ticket["messages"].size(), 3u);
  EXPECT_EQ(ticket["messages"][2]["authorType"], "STAFF");
  EXPECT_EQ(data(call("GET", "/api/user/support", nullptr, cookie))["items"][0]["ticketId"], tid);

  auto terms = call("GET", "/terms");
  EXPECT_EQ(terms.status, 200);
  EXPECT_NE(terms.body.find("<main>"), std::string::npos);
  EXPECT_NE(terms.body.find("<h2>1. "), std::string::npos);
  EXPECT_EQ(call("GET", "/privacy").status, 200);
}

TEST_F(DevstackTest, InjectedFaults) {
  call("POST", "/__devstack/faults", {{"path", "/api/user/plans"}, {"status", 503}, {"count", 1}});
  EXPECT_EQ(call("GET", "/api/user/plans").status, 503);
  EXPECT_EQ(call("GET", "/api/user/plans").status, 200);  // count spent

  call("POST", "/__devstack/faults", {{"path", "/api/user/plans"}, {"reset", true}, {"count", 1}});
  auto reset = call("GET", "/api/user/plans");
  EXPECT_EQ(reset.status, 0);
  EXPECT_EQ(reset.curlCode, 56);  // CURLE_RECV_ERROR: the peer reset the connection

  call("POST", "/__devstack/faults", {{"path", "/api/news"}, {"oversize", true}});
  auto big = call("GET", "/api/news");
  EXPECT_GT(big.body.size(), 4u * 1024 * 1024);
  EXPECT_TRUE(json::parse(big.body, nullptr, false).is_array());

  call("POST", "/__devstack/faults", {{"path", "/api/user/account"}, {"delayMs", 3000}});
  FetchOptions quick = trusting(ds.caFile(), ds.resolve());
  quick.timeoutMs = 300;
  EXPECT_EQ(fetch("GET", ds.origin() + "/api/user/account", "", quick).curlCode, 28);  // CURLE_OPERATION_TIMEDOUT

  call("DELETE", "/__devstack/faults");
  EXPECT_EQ(call("GET", "/api/news").status, 200);
  auto seen = data(call("GET", "/__devstack/requests"))["requests"];
  EXPECT_EQ(seen.back()["target"], "/api/news");
}

}  // namespace
}  // namespace orvane::testing
