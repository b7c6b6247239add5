// The service stand-in: every endpoint the page calls, with the fields it reads, kept in memory.
#include "service.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>

#include "legal_pages.h"

namespace devstack {

using nlohmann::json;

namespace {

constexpr char kCookie[] = "orvane_user_session";
constexpr char kFlow[] = "zelt-mork-vision";
constexpr int64_t kDay = 86400;
constexpr int kMaxFailedLogins = 10;

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

std::string uuid4() {
  std::string h = randomHex(16);
  h[12] = '4';
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string sixDigits() {
  unsigned char b[4];
  RAND_bytes(b, sizeof b);
  uint32_t v = (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) % 1000000;
  std::string s = std::to_string(v);
  return std::string(6 - s.size(), '0') + s;
}

std::string pctEncode(const std::string& s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string pctDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t e = path.find('/', pos);
    parts.push_back(pctDecode(path.substr(pos, e == std::string::npos ? std::string::npos : e - pos)));
    if (e == std::string::npos) break;
    pos = e + 1;
  }
  return parts;
}

Response jsonResp(int status, const json& j) { return Response::json(status, j.dump()); }
Response err(int status, const std::string& code) { return jsonResp(status, {{"error", code}}); }
Response unauthorized() { return jsonResp(401, {{"error", "unauthorized"}, {"authenticated", false}}); }

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool validEmail(const std::string& e) {
  size_t at = e.find('@');
  return at != std::string::npos && at > 0 && e.find('.', at) != std::string::npos && e.find(' ') == std::string::npos &&
         e.size() <= 254;
}

struct Plan {
  std::string id, label;
  int months;
  int price;
  bool popular;
};
const std::vector<Plan> kPlans = {
    {"m1", "1 месяц", 1, 199, false},
    {"m3", "3 месяца", 3, 499, false},
    {"m6", "6 месяцев", 6, 899, true},
    {"m12", "12 месяцев", 12, 1590, false},
};
constexpr int kExtraDevicePrice = 33;

}  // namespace

struct Service::State {
  struct Device {
    std::string id, name, platform, status = "active", uuid;
    int64_t createdAt = 0;
  };
  struct Message {
    std::string body, authorType;
    int64_t createdAt;
  };
  struct Ticket {
    std::string ticketId, status = "open";
    int64_t createdAt = 0, updatedAt = 0;
    std::vector<Message> messages;
  };
  struct User {
    std::string userId, email, password, plan = "m1";
    int selectedDevices = 1;
    int64_t createdAt = 0;
    bool active = true;
    std::string status = "active", source = "payment";
    int deviceLimit = 1;
    int64_t expiresAt = 0;
    bool unlimited = false;
    bool serviceReady = true;
    int failedLogins = 0;
    std::string resetCode;
    bool resetVerified = false;
    std::vector<Device> devices;
    std::vector<Ticket> tickets;
    json referral = {{"invited", 0}, {"paidCount", 0}, {"rewardDays", 0}, {"paid", json::array()},
                     {"unpaid", json::array()}};
  };
  struct Payment {
    std::string id, email, planId, status = "pending";
    int devices = 1;
    int total = 0;
    bool paid = false, applied = false;
  };
  struct Fault {
    std::string path, method;
    int delayMs = 0, status = 0, count = -1;
    bool reset = false, oversize = false;
    bool hasBody = false;
    std::string body, contentType = "application/json", setCookie, location;
  };
  struct Seen {
    std::string method, target;
    json headers;
    json body;  // the parsed JSON body; null when it had none or it was not JSON
  };

  std::map<std::string, User> users;            // by lower-cased email
  std::map<std::string, std::string> sessions;  // token -> email
  std::map<std::string, Payment> payments;
  std::vector<Fault> faults;
  std::deque<Seen> seen;
  int ticketSeq = 100;

  User* bySession(const Request& r) {
    auto it = sessions.find(r.cookie(kCookie));
    if (it == sessions.end() || r.cookie(kCookie).empty()) return nullptr;
    auto u = users.find(it->second);
    return u == users.end() ? nullptr : &u->second;
  }

  static int activeCount(const User& u) {
    return static_cast<int>(std::count_if(u.devices.begin(), u.devices.end(),
                                          [](const Device& d) { return d.status == "active"; }));
  }
  // The oldest active devices within the limit may use the tunnel; the rest are over it.
  static bool allowed(const User& u, const Device& d) {
    if (d.status != "active") return false;
    if (u.unlimited && u.active) return true;
    int rank = 0;
    for (const auto& o : u.devices) {
      if (o.status != "active") continue;
      if (o.id == d.id) return rank < u.deviceLimit;
      ++rank;
    }
    return false;
  }
};

Service::Service(Options opt) : opt_(std::move(opt)), st_(std::make_unique<State>()) {}
Service::~Service() = default;

bool Service::tunnelAllowed(const std::array<std::uint8_t, 16>& uuid) {
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[uuid[i] >> 4];
    text += hex[uuid[i] & 15];
  }
  std::lock_guard lock(mu_);
  for (const auto& [email, u] : st_->users) {
    if (!u.active) continue;
    for (const auto& d : u.devices)
      if (d.uuid == text) return State::allowed(u, d);
  }
  return false;
}

std::vector<std::string> Service::tunnelDevices() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [email, u] : st_->users) {
    if (!u.active) continue;
    for (const auto& d : u.devices)
      if (State::allowed(u, d)) out.push_back(d.uuid);
  }
  return out;
}

Response Service::handle(const Request& req) {
  std::lock_guard lock(mu_);
  if (req.path.rfind("/__devstack/", 0) == 0) return control(req);

  json hdrs = json::object();
  for (const auto& [k, v] : req.headers) hdrs[k] = v;
  st_->seen.push_back({req.method, req.target, hdrs, json::parse(req.body, nullptr, false)});
  if (st_->seen.back().body.is_discarded()) st_->seen.back().body = nullptr;
  if (st_->seen.size() > 500) st_->seen.pop_front();

  State::Fault* fault = nullptr;
  for (auto& f : st_->faults) {
    if (f.count == 0) continue;
    if (req.path.rfind(f.path, 0) != 0) continue;
    if (!f.method.empty() && f.method != req.method) continue;
    fault = &f;
    break;
  }
  if (!fault) return route(req);
  State::Fault f = *fault;
  if (fault->count > 0) --fault->count;

  Response r;
  if (f.reset) {
    r.reset = true;
  } else if (f.oversize) {
    // A JSON array a little over 5 MiB: cut at 4 MiB it no longer parses.
    std::string body = "[";
    body.reserve(5 * 1024 * 1024 + 16);
    while (body.size() < 5 * 1024 * 1024) body += "1234567,";
    body += "0]";
    r = Response::json(200, body);
  } else if (!f.location.empty()) {
    r = Response::text(f.status ? f.status : 302, "");
    r.headers.emplace_back("Location", f.location);
  } else if (f.status) {
    r = f.hasBody ? Response::text(f.status, f.body, f.contentType)
                  : err(f.status, f.status >= 500 ? "server_error" : "fault");
  } else {
    r = route(req);
  }
  if (!f.setCookie.empty()) r.headers.emplace_back("Set-Cookie", f.setCookie);
  r.delayMs = f.delayMs;
  return r;
}

Response Service::route(const Request& req) {
  State& st = *st_;
  const std::string& m = req.method;
  auto p = split(req.path);
  json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) body = json::object();
  int64_t now = nowSec();

  if (m == "GET" && (req.path == "/terms" || req.path == "/privacy"))
    return Response::text(200, req.path == "/terms" ? termsPage() : privacyPage(), "text/html; charset=utf-8");
  if (m == "GET" && req.path == "/")
    return Response::text(200, "<!doctype html><title>Orvane</title><h1>Orvane</h1>", "text/html; charset=utf-8");
  if (m == "GET" && req.path.rfind("/download/", 0) == 0)
    return opt_.updates ? opt_.updates->serve(req) : err(404, "not_found");

  if (m == "GET" && req.path == "/api/user/plans") {
    json plans = json::array();
    for (const auto& pl : kPlans)
      plans.push_back({{"id", pl.id}, {"label", pl.label}, {"months", pl.months}, {"price", pl.price},
                       {"popular", pl.popular}});
    return jsonResp(200, {{"plans", plans}, {"deviceMin", 1}, {"deviceMax", 5}, {"extraDevicePrice", kExtraDevicePrice}});
  }
  if (m == "GET" && req.path == "/api/news") {
    return jsonResp(200, {{"items", json::array({{{"id", "n1"},
                                                  {"tag", "Новости"},
                                                  {"date", "30 сентября 2026"},
                                                  {"title", "Orvane на телефоне"},
                                                  {"text", "Приложение Orvane для телефона: " + opt_.origin}}})}});
  }

  // Sign-in, registration, password reset.
  if (m == "POST" && req.path == "/api/user/register") {
    std::string email = str(body, "email"), pw = str(body, "password"), pw2 = str(body, "passwordRepeat");
    std::transform(email.begin(), email.end(), email.begin(), ::tolower);
    if (!validEmail(email)) return err(400, "invalid_email");
    if (pw.size() < 10) return err(400, "weak_password");
    if (pw != pw2) return err(400, "password_mismatch");
    if (st.users.count(email)) return err(409, "email_exists");
    State::User u;
    u.userId = "usr-" + randomHex(8);
    u.email = email;
    u.password = pw;
    u.plan = str(body, "selectedPlan").empty() ? "m1" : str(body, "selectedPlan");
    u.selectedDevices = body.value("selectedDevices", 1);
    if (u.selectedDevices < 1 || u.selectedDevices > 5) u.selectedDevices = 1;
    u.deviceLimit = u.selectedDevices;
    u.createdAt = now;
    u.expiresAt = now + 30 * kDay;
    st.users[email] = u;
    std::string token = randomHex(24);
    st.sessions[token] = email;
    Response r = jsonResp(201, {{"ok", true}, {"user", {{"userId", u.userId}, {"email", email}}}});
    r.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=" + token +
                                             "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
    return r;
  }
  if (m == "POST" && req.path == "/api/user/login") {
    std::string email = str(body, "email"), pw = str(body, "password");
    std::transform(email.begin(), email.end(), email.begin(), ::tolower);
    auto it = st.users.find(email);
    if (it != st.users.end() && it->second.failedLogins >= kMaxFailedLogins) return err(429, "too_many_attempts");
    if (it == st.users.end() || it->second.password != pw) {
      if (it != st.users.end()) ++it->second.failedLogins;
      return err(401, "invalid_credentials");
    }
    it->second.failedLogins = 0;
    std::string token = randomHex(24);
    st.sessions[token] = email;
    Response r = jsonResp(200, {{"ok", true}, {"user", {{"userId", it->second.userId}, {"email", email}}}});
    r.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=" + token +
                                             "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
    return r;
  }
  if (m == "POST" && req.path == "/api/user/logout") {
    st.sessions.erase(req.cookie(kCookie));
    Response r = jsonResp(200, {{"ok", true}});
    r.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
    return r;
  }
  if (m == "POST" && req.path.rfind("/api/user/password-reset/", 0) == 0) {
    std::string step = req.path.substr(sizeof("/api/user/password-reset/") - 1);
    std::string email = str(body, "email");
    std::transform(email.begin(), email.end(), email.begin(), ::tolower);
    if (!validEmail(email)) return err(400, "invalid_email");
    auto it = st.users.find(email);
    if (step == "request") {
      // The same answer whether or not the account exists.
      if (it != st.users.end()) {
        it->second.resetCode = sixDigits();
        it->second.resetVerified = false;
      }
      return jsonResp(200, {{"ok", true}});
    }
    std::string code = str(body, "code");
    if (it == st.users.end() || it->second.resetCode.empty() || code != it->second.resetCode)
      return err(400, "invalid_code");
    if (step == "verify") {
      it->second.resetVerified = true;
      return jsonResp(200, {{"ok", true}, {"verified", true}});
    }
    if (step == "confirm") {
      std::string pw = str(body, "password"), pw2 = str(body, "passwordRepeat");
      if (pw.size() < 10) return err(400, "weak_password");
      if (pw != pw2) return err(400, "password_mismatch");
      it->second.password = pw;
      it->second.resetCode.clear();
      it->second.failedLogins = 0;
      for (auto s = st.sessions.begin(); s != st.sessions.end();)
        s = s->second == email ? st.sessions.erase(s) : std::next(s);
      return jsonResp(200, {{"ok", true}, {"passwordChanged", true}});
    }
    return err(404, "not_found");
  }

  if (m == "POST" && req.path == "/api/support") {
    std::string email = str(body, "email"), msg = str(body, "message"), name = str(body, "name");
    if (msg.empty()) return err(400, "invalid_message");
    State::User* u = st.bySession(req);
    if (!u) {
      auto it = st.users.find(email);
      if (it == st.users.end()) return jsonResp(201, {{"ok", true}, {"ticketId", "t-" + std::to_string(++st.ticketSeq)}});
      u = &it->second;
    }
    State::Ticket t;
    t.ticketId = "t-" + std::to_string(++st.ticketSeq);
    t.createdAt = t.updatedAt = now;
    t.messages.push_back({msg, "USER", now});
    u->tickets.push_back(t);
    return jsonResp(201, {{"ok", true}, {"ticketId", t.ticketId}});
  }

  // Everything below needs a signed-in user.
  if (req.path.rfind("/api/", 0) != 0) return err(404, "not_found");
  State::User* u = st.bySession(req);
  if (!u) return unauthorized();

  auto entitlement = [&] {
    return json{{"active", u->active},       {"status", u->status},       {"deviceLimit", u->deviceLimit},
                {"expiresAt", u->expiresAt}, {"unlimited", u->unlimited}, {"source", u->source}};
  };

  if (m == "GET" && req.path == "/api/user/account") {
    return jsonResp(200, {{"authenticated", true},
                          {"account",
                           {{"userId", u->userId},
                            {"email", u->email},
                            {"plan", u->plan},
                            {"selectedDevices", u->selectedDevices},
                            {"createdAt", u->createdAt}}}});
  }
  if (m == "GET" && req.path == "/api/referral/me") {
    json r = u->referral;
    r["ok"] = true;
    r["code"] = "OV-" + u->userId.substr(4, 8);
    return jsonResp(200, r);
  }

  // /api/user/devices...
  if (p.size() >= 3 && p[0] == "api" && p[1] == "user" && p[2] == "devices") {
    if (p.size() == 3 && m == "GET") {
      json devs = json::array();
      for (const auto& d : u->devices)
        devs.push_back({{"id", d.id},
                        {"name", d.name},
                        {"platform", d.platform},
                        {"status", d.status},
                        {"allowed", State::allowed(*u, d)},
                        {"createdAt", d.createdAt}});
      json countries = json::array(), nodes = json::array();
      for (const auto& c : opt_.countries) {
        countries.push_back({{"code", c.code}, {"country", c.country}, {"cities", json::array({c.city})}, {"nodes", 1}});
        nodes.push_back(
            {{"id", c.nodeId}, {"flag", c.code}, {"country", c.country}, {"name", c.city}, {"city", c.city}});
      }
      int active = State::activeCount(*u);
      return jsonResp(200, {{"entitlement", entitlement()},
                            {"activeDevices", active},
                            {"devices", devs},
                            {"countries", countries},
                            {"nodes", nodes},
                            {"serviceReady", u->serviceReady},
                            {"canAddDevice", u->active && (u->unlimited || active < u->deviceLimit)}});
    }
    if (p.size() == 3 && m == "POST") {
      if (!u->active) return err(403, u->status == "blocked" ? "access_blocked" : "subscription_inactive");
      if (!u->unlimited && State::activeCount(*u) >= u->deviceLimit) return err(403, "device_limit_reached");
      State::Device d;
      d.id = "dev-" + randomHex(6);
      d.name = str(body, "name").substr(0, 40);
      if (d.name.empty()) d.name = "Windows";
      d.platform = str(body, "platform").empty() ? "windows" : str(body, "platform");
      d.uuid = uuid4();
      d.createdAt = now;
      u->devices.push_back(d);
      return jsonResp(201, {{"ok", true},
                            {"device",
                             {{"id", d.id},
                              {"name", d.name},
                              {"platform", d.platform},
                              {"status", d.status},
                              {"createdAt", d.createdAt}}}});
    }
    if (p.size() < 5) return err(404, "not_found");
    auto dev = std::find_if(u->devices.begin(), u->devices.end(), [&](const auto& d) { return d.id == p[3]; });
    if (dev == u->devices.end()) return err(404, "device_not_found");
    if (p.size() == 5 && p[4] == "revoke" && m == "POST") {
      dev->status = "revoked";
      return jsonResp(200, {{"ok", true}});
    }
    if (p[4] == "config" && m == "GET" && (p.size() == 6 || (p.size() == 7 && p[5] == "country"))) {
      if (dev->status != "active") return err(403, "device_revoked");
      if (!u->active) return err(403, u->status == "blocked" ? "access_blocked" : "subscription_inactive");
      if (!u->serviceReady) return err(503, "service_not_ready");
      if (!State::allowed(*u, *dev)) return err(403, "device_over_limit");
      const std::string& want = p.back();
      auto c = std::find_if(opt_.countries.begin(), opt_.countries.end(),
                            [&](const Country& c) { return p.size() == 7 ? c.code == want : c.nodeId == want; });
      if (c == opt_.countries.end()) return err(404, "node_not_found");
      std::string link = "vless://" + dev->uuid + "@" + c->linkHost + ":" + std::to_string(c->linkPort) +
                         "?type=tcp&security=reality&encryption=none&sni=" + pctEncode(c->sni) +
                         "&fp=chrome&pbk=" + c->publicKey + "&sid=" + c->shortId + "&flow=" + kFlow + "#" +
                         pctEncode("Orvane " + c->country);
      return jsonResp(200, {{"ok", true},
                            {"link", link},
                            {"node", {{"id", c->nodeId}, {"code", c->code}, {"country", c->country}, {"city", c->city}}}});
    }
    return err(404, "not_found");
  }

  // Payments.
  if (m == "GET" && req.path == "/api/user/payment/status") return jsonResp(200, {{"enabled", true}, {"mode", "test"}});
  if (m == "POST" && req.path == "/api/user/payment/create") {
    std::string planId = str(body, "planId");
    auto pl = std::find_if(kPlans.begin(), kPlans.end(), [&](const Plan& x) { return x.id == planId; });
    if (pl == kPlans.end()) return err(400, "invalid_plan");
    int devices = body.value("devices", 1);
    if (devices < 1 || devices > 5) return err(400, "invalid_devices");
    State::Payment pay;
    pay.id = uuid4();
    pay.email = u->email;
    pay.planId = planId;
    pay.devices = devices;
    pay.total = pl->price + (devices - 1) * kExtraDevicePrice * pl->months;
    st.payments[pay.id] = pay;
    return jsonResp(201, {{"ok", true},
                          {"paymentId", pay.id},
                          {"confirmationUrl", "https://" + opt_.paymentHost + "/checkout/" + pay.id},
                          {"quote", {{"total", pay.total}, {"currency", "RUB"}}}});
  }
  if (m == "GET" && p.size() == 4 && p[0] == "api" && p[1] == "user" && p[2] == "payment") {
    auto it = st.payments.find(p[3]);
    if (it == st.payments.end() || it->second.email != u->email) return err(404, "not_found");
    auto& pay = it->second;
    bool activated = false, already = false;
    if (pay.status == "succeeded") {
      if (!pay.applied) {
        auto pl = std::find_if(kPlans.begin(), kPlans.end(), [&](const Plan& x) { return x.id == pay.planId; });
        u->active = true;
        u->status = "active";
        u->plan = pay.planId;
        u->deviceLimit = pay.devices;
        u->expiresAt = std::max(u->expiresAt, now) + pl->months * 30 * kDay;
        pay.applied = true;
        activated = true;
      } else {
        already = true;
      }
    }
    return jsonResp(200, {{"payment", {{"id", pay.id}, {"status", pay.status}, {"paid", pay.paid}}},
                          {"activation", {{"ok", pay.status == "succeeded"}, {"activated", activated}, {"alreadyApplied", already}}}});
  }

  // Support tickets.
  if (p.size() >= 3 && p[0] == "api" && p[1] == "user" && p[2] == "support") {
    if (p.size() == 3 && m == "GET") {
      json items = json::array();
      for (const auto& t : u->tickets)
        items.push_back({{"ticketId", t.ticketId}, {"status", t.status}, {"createdAt", t.createdAt}, {"updatedAt", t.updatedAt}});
      return jsonResp(200, {{"items", items}});
    }
    auto t = p.size() >= 4 ? std::find_if(u->tickets.begin(), u->tickets.end(),
                                          [&](const auto& t) { return t.ticketId == p[3]; })
                           : u->tickets.end();
    if (t == u->tickets.end()) return err(404, "not_found");
    if (p.size() == 4 && m == "GET") {
      json msgs = json::array();
      for (const auto& x : t->messages)
        msgs.push_back({{"body", x.body}, {"authorType", x.authorType}, {"createdAt", x.createdAt}});
      return jsonResp(200, {{"ticket", {{"ticketId", t->ticketId}, {"status", t->status}, {"messages", msgs}}}});
    }
    if (p.size() == 5 && p[4] == "reply" && m == "POST") {
      std::string msg = str(body, "message");
      if (msg.empty()) return err(400, "invalid_message");
      t->messages.push_back({msg, "USER", now});
      t->updatedAt = now;
      return jsonResp(200, {{"ok", true}});
    }
    return err(404, "not_found");
  }
  return err(404, "not_found");
}

Response Service::control(const Request& req) {
  State& st = *st_;
  const std::string& m = req.method;
  if (req.path == "/__devstack/update" && opt_.updates) return opt_.updates->control(req);
  auto p = split(req.path);  // "__devstack", ...
  json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return err(400, "bad_json");
  auto user = [&](const std::string& email) -> State::User* {
    std::string e = email;
    std::transform(e.begin(), e.end(), e.begin(), ::tolower);
    auto it = st.users.find(e);
    return it == st.users.end() ? nullptr : &it->second;
  };

  if (m == "GET" && req.path == "/__devstack/reset-code") {
    State::User* u = user(req.queryParam("email"));
    if (!u || u->resetCode.empty()) return err(404, "no_code");
    return jsonResp(200, {{"code", u->resetCode}});
  }
  if (m == "POST" && req.path == "/__devstack/users") {
    std::string email = str(body, "email");
    std::transform(email.begin(), email.end(), email.begin(), ::tolower);
    if (!validEmail(email)) return err(400, "invalid_email");
    State::User& u = st.users[email];
    if (u.userId.empty()) {
      u.userId = "usr-" + randomHex(8);
      u.email = email;
      u.createdAt = nowSec();
      u.expiresAt = nowSec() + 30 * kDay;
    }
    if (body.contains("password")) u.password = str(body, "password");
    u.plan = body.value("plan", u.plan);
    u.selectedDevices = body.value("selectedDevices", u.selectedDevices);
    u.active = body.value("active", u.active);
    u.status = body.value("status", u.status);
    u.source = body.value("source", u.source);
    u.deviceLimit = body.value("deviceLimit", u.deviceLimit);
    u.expiresAt = body.value("expiresAt", u.expiresAt);
    u.unlimited = body.value("unlimited", u.unlimited);
    u.serviceReady = body.value("serviceReady", u.serviceReady);
    if (body.contains("referral") && body["referral"].is_object()) u.referral = body["referral"];
    return jsonResp(200, {{"ok", true}, {"userId", u.userId}});
  }
  if (req.path == "/__devstack/faults" && m == "POST") {
    State::Fault f;
    f.path = body.value("path", std::string());
    f.method = body.value("method", std::string());
    f.delayMs = body.value("delayMs", 0);
    f.status = body.value("status", 0);
    f.count = body.value("count", -1);
    f.reset = body.value("reset", false);
    f.oversize = body.value("oversize", false);
    f.hasBody = body.contains("body") || body.contains("bodyHex");
    f.body = body.value("body", std::string());
    // Bytes that JSON cannot carry (invalid UTF-8, binary answers) come as hex.
    std::string hex = body.value("bodyHex", std::string());
    for (size_t i = 0; i + 1 < hex.size(); i += 2) f.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    f.contentType = body.value("contentType", f.contentType);
    f.setCookie = body.value("setCookie", std::string());
    f.location = body.value("location", std::string());
    st.faults.push_back(f);
    return jsonResp(200, {{"ok", true}});
  }
  if (req.path == "/__devstack/faults" && m == "DELETE") {
    st.faults.clear();
    return jsonResp(200, {{"ok", true}});
  }
  if (req.path == "/__devstack/requests" && m == "GET") {
    json out = json::array();
    for (const auto& s : st.seen)
      out.push_back({{"method", s.method}, {"target", s.target}, {"headers", s.headers}, {"body", s.body}});
    return jsonResp(200, {{"requests", out}});
  }
  if (req.path == "/__devstack/requests" && m == "DELETE") {
    st.seen.clear();
    return jsonResp(200, {{"ok", true}});
  }
  if (m == "POST" && p.size() == 3 && p[1] == "payments") {
    auto it = st.payments.find(p[2]);
    if (it == st.payments.end()) return err(404, "not_found");
    it->second.status = body.value("status", std::string("succeeded"));
    it->second.paid = it->second.status == "succeeded";
    return jsonResp(200, {{"ok", true}});
  }
  if (m == "POST" && p.size() == 4 && p[1] == "support" && p[3] == "answer") {
    for (auto& [email, u] : st.users)
      for (auto& t : u.tickets)
        if (t.ticketId == p[2]) {
          t.messages.push_back({str(body, "message"), "STAFF", nowSec()});
          t.updatedAt = nowSec();
          if (body.contains("status")) t.status = str(body, "status");
          return jsonResp(200, {{"ok", true}});
        }
    return err(404, "not_found");
  }
  return err(404, "not_found");
}

}  // namespace devstack
