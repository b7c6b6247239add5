// The manifest checks on envelopes signed by the openssl command-line tool (an independent
// signer), the version parser and compare, errCode and the update state object.
#include "orvane/upd/manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "orvane/update.h"
#include "support/files.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
using upd::Entry;

const std::string kBase = "https://api.orvane.test:4443/download/";

// A P-256 key pair made by `openssl ecparam`, and signatures by `openssl dgst -sha256 -sign`.
class Signer {
 public:
  Signer() {
    char tmpl[] = "/tmp/orvane-upd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    run("openssl ecparam -name prime256v1 -genkey -noout -out key.pem");
    run("openssl ec -in key.pem -pubout -out pub.pem 2>/dev/null");
    publicPem_ = ReadWholeFile(dir_ + "/pub.pem");
  }
  ~Signer() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& publicPem() const { return publicPem_; }
  std::string dir() const { return dir_; }

  // Standard base64 of the DER signature over the payload bytes.
  std::string sign(const std::string& payload) {
    std::ofstream(dir_ + "/payload", std::ios::binary) << payload;
    run("openssl dgst -sha256 -sign key.pem -out sig.der payload && openssl base64 -A -in sig.der -out sig.b64");
    return ReadWholeFile(dir_ + "/sig.b64");
  }
  std::string envelope(const std::string& payload) {
    return json{{"payload", payload}, {"sig", sign(payload)}}.dump();
  }
  void run(const std::string& cmd) {
    std::string full = "cd '" + dir_ + "' && " + cmd;
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  }

 private:
  std::string dir_, publicPem_;
};

json entry(const std::string& version = "1.0.27") {
  return {{"version", version},
          {"url", kBase + "Orvane-" + version + ".zip"},
          {"sha256", std::string(64, 'a')},
          {"size", 1048576},
          {"notes", "Исправления"}};
}

json manifest() { return {{"app", "ru.orvane"}, {"issued", 1700000000}, {"windows", entry()}}; }

std::string code(const upd::VerifyResult& r) { return r.error ? upd::errCode(r.error) : "ok"; }

TEST(UpdateManifest, AGoodManifestDecodesEveryField) {
  Signer s;
  json m = manifest();
  m["windows"]["code"] = 27;
  m["android"] = entry("2.4");
  auto r = upd::Verify(s.envelope(m.dump()), s.publicPem(), kBase);
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(r.manifest.App, "ru.orvane");
  EXPECT_EQ(r.manifest.Issued, 1700000000);
  ASSERT_TRUE(r.manifest.Windows);
  const Entry& w = *r.manifest.Windows;
  EXPECT_EQ(w.Version, "1.0.27");
  EXPECT_EQ(w.URL, kBase + "Orvane-1.0.27.zip");
  EXPECT_EQ(w.SHA256, std::string(64, 'a'));
  EXPECT_EQ(w.Size, 1048576);
  EXPECT_EQ(w.Notes, "Исправления");
  EXPECT_EQ(w.Code, 27);
  ASSERT_TRUE(r.manifest.Android);
  EXPECT_EQ(r.manifest.Android->Version, "2.4");
}

// Each case changes one thing of a good manifest; the signature is always valid.
TEST(UpdateManifest, ContentChecks) {
  Signer s;
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"other app id", [](json& m) { m["app"] = "ru.orvane.beta"; }, "bad_manifest"},
      {"no app id", [](json& m) { m.erase("app"); }, "bad_manifest"},
      {"no entries at all", [](json& m) { m.erase("windows"); }, "ok"},
      {"null windows entry", [](json& m) { m["windows"] = nullptr; }, "ok"},
      {"two dots after the base", [](json& m) { m["windows"]["url"] = kBase + "a/../../x.zip"; }, "bad_url"},
      {"two dots in the base's own text are not looked at", [](json& m) { m["windows"]["url"] = kBase + "a.b.zip"; }, "ok"},
      {"the base alone", [](json& m) { m["windows"]["url"] = kBase; }, "bad_url"},
      {"another host", [](json& m) { m["windows"]["url"] = "https://evil.test/download/x.zip"; }, "bad_url"},
      {"plain http", [](json& m) { m["windows"]["url"] = "http://api.orvane.test:4443/download/x.zip"; }, "bad_url"},
      {"sha256 upper case", [](json& m) { m["windows"]["sha256"] = std::string(64, 'F'); }, "ok"},
      {"sha256 63 digits", [](json& m) { m["windows"]["sha256"] = std::string(63, 'a'); }, "bad_manifest"},
      {"sha256 not hex", [](json& m) { m["windows"]["sha256"] = std::string(63, 'a') + "g"; }, "bad_manifest"},
      {"size 0", [](json& m) { m["windows"]["size"] = 0; }, "bad_manifest"},
      {"size negative", [](json& m) { m["windows"]["size"] = -5; }, "bad_manifest"},
      {"size 200 MiB", [](json& m) { m["windows"]["size"] = 209715200; }, "ok"},
      {"size 200 MiB + 1", [](json& m) { m["windows"]["size"] = 209715201; }, "bad_manifest"},
      {"size as text", [](json& m) { m["windows"]["size"] = "1"; }, "bad_manifest"},
      {"size a fraction", [](json& m) { m["windows"]["size"] = 1.5; }, "bad_manifest"},
      {"size past int64", [](json& m) { m["windows"]["size"] = 18446744073709551615ull; }, "bad_manifest"},
      {"version part not a number", [](json& m) { m["windows"]["version"] = "1.0.x"; }, "bad_manifest"},
      {"version one part", [](json& m) { m["windows"]["version"] = "2"; }, "bad_manifest"},
      {"version as a number", [](json& m) { m["windows"]["version"] = 1.5; }, "bad_manifest"},
      {"entry not an object", [](json& m) { m["windows"] = "1.0.27"; }, "bad_manifest"},
      {"issued as text", [](json& m) { m["issued"] = "yesterday"; }, "bad_manifest"},
      {"unknown keys are ignored", [](json& m) { m["linux"] = {{"x", 1}}; }, "ok"},
      {"a bad android entry rejects the whole", [](json& m) { m["android"] = entry("2.x"); }, "bad_manifest"},
      {"android outside the base", [](json& m) { m["android"] = entry("2.1"); m["android"]["url"] = "https://x.test/a"; }, "bad_url"},
      {"windows is checked before android", [](json& m) { m["windows"]["url"] = "https://x.test/a"; m["android"] = entry("2.x"); }, "bad_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json m = manifest();
    c.change(m);
    EXPECT_EQ(code(upd::Verify(s.envelope(m.dump()), s.publicPem(), kBase)), c.want);
  }
  // A payload that is not a JSON object at all.
  for (const char* payload : {"not json", "[1,2]", "\"ru.orvane\"", "{\"app\":\"ru.orvane\""}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(code(upd::Verify(s.envelope(payload), s.publicPem(), kBase)), "bad_manifest");
  }
}

TEST(UpdateManifest, EnvelopeAndSignature) {
  Signer s, other;
  std::string payload = manifest().dump();
  std::string sig = s.sign(payload);
  struct Case {
    const char* name;
    std::string raw;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"good", json{{"payload", payload}, {"sig", sig}}.dump(), "ok"},
      {"signed by another key", json{{"payload", payload}, {"sig", other.sign(payload)}}.dump(), "bad_signature"},
      {"payload changed after signing", json{{"payload", payload + " "}, {"sig", sig}}.dump(), "bad_signature"},
      {"sig not base64", json{{"payload", payload}, {"sig", "***"}}.dump(), "bad_signature"},
      {"sig base64 but not DER", json{{"payload", payload}, {"sig", "AAAA"}}.dump(), "bad_signature"},
      {"sig unpadded", json{{"payload", payload}, {"sig", sig.substr(0, sig.find('='))}}.dump(),
       sig.find('=') == std::string::npos ? "ok" : "bad_signature"},
      {"empty sig", json{{"payload", payload}, {"sig", ""}}.dump(), "bad_manifest"},
      {"no sig", json{{"payload", payload}}.dump(), "bad_manifest"},
      {"empty payload", json{{"payload", ""}, {"sig", sig}}.dump(), "bad_manifest"},
      {"payload as an object", json{{"payload", manifest()}, {"sig", sig}}.dump(), "bad_manifest"},
      {"not JSON", "<html>maintenance</html>", "bad_manifest"},
      {"a JSON array", "[]", "bad_manifest"},
      {"cut in half", json{{"payload", payload}, {"sig", sig}}.dump().substr(0, 40), "bad_manifest"},
      {"empty", "", "bad_manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code(upd::Verify(c.raw, s.publicPem(), kBase)), c.want);
  }
  // The payload is checked as the bytes it stands for after unescaping: an escaped form of the
  // same text verifies.
  std::string escaped = "{\"payload\":\"" + std::string("{\\u0022app\\u0022:\\u0022ru.orvane\\u0022}") +
                        "\",\"sig\":\"" + s.sign("{\"app\":\"ru.orvane\"}") + "\"}";
  EXPECT_EQ(code(upd::Verify(escaped, s.publicPem(), kBase)), "ok");
}

TEST(UpdateManifest, TheUpdateKeyItself) {
  Signer s;
  std::string good = s.envelope(manifest().dump());
  s.run("openssl genpkey -algorithm ed25519 -out ed.pem && openssl pkey -in ed.pem -pubout -out edpub.pem");
  s.run("openssl ecparam -name secp384r1 -genkey -noout -out p384.pem && openssl ec -in p384.pem -pubout -out p384pub.pem 2>/dev/null");
  struct Case {
    const char* name;
    std::string pem;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"no key at all", "", "bad_manifest"},
      {"no PEM block", "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE", "bad_manifest"},
      {"an Ed25519 key", ReadWholeFile(s.dir() + "/edpub.pem"), "bad_manifest"},
      {"a P-384 key", ReadWholeFile(s.dir() + "/p384pub.pem"), "bad_manifest"},
      {"a block that is no key structure", "-----BEGIN PUBLIC KEY-----\nAAECAwQ=\n-----END PUBLIC KEY-----\n", "failed"},
      {"the right key after text", "comment\n" + s.publicPem(), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code(upd::Verify(good, c.pem, kBase)), c.want);
  }
}

TEST(UpdateVersions, ParseAndNewer) {
  struct P {
    const char* v;
    std::optional<std::vector<int64_t>> want;
  };
  using V = std::vector<int64_t>;
  const std::vector<P> parses = {
      {"1.0.26", V{1, 0, 26}}, {" 1.0.26\n", V{1, 0, 26}}, {"1.0", V{1, 0}}, {"1.2.3.4", V{1, 2, 3, 4}},
      {"+1.0", V{1, 0}},       {"-0.1", V{0, 1}},           {"007.1", V{7, 1}}, {"1", std::nullopt},
      {"1.2.3.4.5", std::nullopt}, {"1..2", std::nullopt}, {"1.-1", std::nullopt}, {"1.0a", std::nullopt},
      {"", std::nullopt},      {"1. 0", std::nullopt},      {"1.99999999999999999999", std::nullopt},
  };
  for (const auto& p : parses) EXPECT_EQ(upd::parse(p.v), p.want) << p.v;

  struct N {
    const char *a, *b;
    bool newer;
  };
  const std::vector<N> compares = {
      {"1.0.27", "1.0.26", true},   {"1.0.26", "1.0.26", false},  {"1.0.26.0", "1.0.26", false},
      {"1.0.26", "1.0.26.0", false}, {"1.0.100", "1.0.26", true}, {"1.0.26", "1.0.100", false},
      {"1.0.26.1", "1.0.26", true}, {"2.0", "1.9.9.9", true},     {"1.1", "1.0.99", true},
      {"x.1", "1.0", false},         {"1.0", "x.1", false},        {"0.0.0.1", "0.0", true},
  };
  for (const auto& c : compares) EXPECT_EQ(upd::Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(UpdateErrors, CodesInOrder) {
  using upd::ErrKind;
  EXPECT_EQ(upd::errCode(std::nullopt), "failed");
  const std::vector<std::pair<ErrKind, const char*>> codes = {
      {ErrKind::kSignature, "bad_signature"}, {ErrKind::kManifest, "bad_manifest"}, {ErrKind::kHash, "bad_hash"},
      {ErrKind::kSize, "bad_size"},           {ErrKind::kURL, "bad_url"},           {ErrKind::kNetwork, "network"},
      {ErrKind::kOther, "failed"}};
  for (const auto& [kind, text] : codes) EXPECT_EQ(upd::errCode(upd::UpdError{kind, "x"}), text);
}

TEST(UpdateStateObject, ResultIsHandedOutOnce) {
  {
    std::lock_guard lk(updMu);
    updPhase = "none";
    updEntry.reset();
    updResult = UpdateResult{true, "1.0.25", "1.0.26", "", 1700000000};
  }
  json first = updState();
  EXPECT_EQ(first, (json{{"phase", "none"}, {"error", ""}, {"done", 0}, {"total", 0}, {"current", "1.0.26"},
                         {"checkedAt", 0},
                         {"last", {{"ok", true}, {"from", "1.0.25"}, {"to", "1.0.26"}, {"at", 1700000000}}}}));
  json second = updState();
  EXPECT_FALSE(second.contains("last"));
  {
    std::lock_guard lk(updMu);
    updResult = UpdateResult{false, "1.0.26", "1.0.27", "file_locked", 5};
    updEntry = Entry{"1.0.27", kBase + "x.zip", std::string(64, 'a'), 42, "n", 0};
  }
  json failed = updState();
  EXPECT_EQ(failed["last"]["error"], "file_locked");
  EXPECT_EQ(failed["version"], "1.0.27");
  EXPECT_EQ(failed["notes"], "n");
  EXPECT_EQ(failed["size"], 42);
}

}  // namespace
}  // namespace orvane::testing
