// The update site of the test world and its publishing control.
#include "update_site.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pki.h"

namespace devstack {

using nlohmann::json;

struct UpdateSite::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string pem(EVP_PKEY* k, bool priv) {
  BIO* b = BIO_new(BIO_s_mem());
  if (priv)
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PUBKEY(b, k);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A zip in memory whose root holds `exe` under the name "Orvane.exe"; empty when it cannot be made.
std::string zipOf(const std::string& exe) {
  std::string content = readFile(exe);
  if (content.empty()) return "";
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* z = src ? zip_open_from_source(src, ZIP_TRUNCATE, &error) : nullptr;
  std::string out;
  if (z) {
    zip_source_keep(src);
    zip_source_t* file = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_int64_t index = file ? zip_file_add(z, "Orvane.exe", file, ZIP_FL_ENC_UTF_8) : -1;
    bool ok = index >= 0;
    if (!ok && file) zip_source_free(file);
    // The fastest deflate level: a test build of the program is large and this runs per publish.
    if (ok) zip_set_file_compression(z, zip_uint64_t(index), ZIP_CM_DEFLATE, 1);
    if (zip_close(z) != 0) {
      zip_discard(z);
      ok = false;
    }
    zip_stat_t st;
    if (ok && zip_source_open(src) == 0) {
      if (zip_source_stat(src, &st) == 0) {
        out.resize(st.size);
        if (zip_source_read(src, out.data(), st.size) != zip_int64_t(st.size)) out.clear();
      }
      zip_source_close(src);
    }
  }
  if (src) zip_source_free(src);
  zip_error_fini(&error);
  return out;
}

std::string sha256Hex(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

Response jsonResp(int status, const json& j) { return Response::json(status, j.dump()); }

// A member of the caller's body, or `fallback` when absent or of another type.
template <typename T>
T field(const json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : fallback;
  } else {
    return it->is_number_integer() ? it->get<T>() : fallback;
  }
}

}  // namespace

bool UpdateSite::init(const std::string& stateDir, const std::string& base, std::string& err) {
  base_ = base;
  std::string keyFile = stateDir + "/update-key.pem";
  publicKeyFile_ = stateDir + "/update-key.pub.pem";
  auto key = std::make_shared<Key>();
  std::string keyPem = readFile(keyFile);
  if (!keyPem.empty()) {
    BIO* b = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    key->pkey = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!key->pkey) return err = "bad key file " + keyFile, false;
  } else {
    key->pkey = EVP_EC_gen("P-256");
    if (!key->pkey || !writePrivateFile(keyFile, pem(key->pkey, true))) return err = "cannot make " + keyFile, false;
  }
  // The public half is not secret, but it is written the same way so a reader never sees half a file.
  if (!writePrivateFile(publicKeyFile_, pem(key->pkey, false))) return err = "cannot write " + publicKeyFile_, false;
  key_ = key;
  json payload = {{"app", "ru.orvane"}, {"issued", nowSec()}};
  std::string p = payload.dump();
  envelope_ = json{{"payload", p}, {"sig", sign(*key_, p)}}.dump();
  return true;
}

std::string UpdateSite::sign(const Key& key, const std::string& payload) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.pkey) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1) {
    std::string der(len, '\0');
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1)
      sig = base64(reinterpret_cast<const unsigned char*>(der.data()), len);
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

Response UpdateSite::serve(const Request& req) {
  if (req.method == "GET" && req.path == "/download/update.json") {
    std::lock_guard lk(mu_);
    return Response::json(200, envelope_);
  }
  if (req.method == "GET" && req.path.rfind("/download/", 0) == 0) {
    std::lock_guard lk(mu_);
    auto it = packages_.find(req.path.substr(10));
    if (it != packages_.end()) return Response::text(200, it->second, "application/zip");
  }
  return jsonResp(404, {{"error", "not_found"}});
}

Response UpdateSite::control(const Request& req) {
  if (req.method == "DELETE") {
    std::lock_guard lk(mu_);
    json payload = {{"app", "ru.orvane"}, {"issued", nowSec()}};
    std::string p = payload.dump();
    envelope_ = json{{"payload", p}, {"sig", sign(*key_, p)}}.dump();
    return jsonResp(200, {{"ok", true}});
  }
  if (req.method != "POST") return jsonResp(405, {{"error", "method_not_allowed"}});
  json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return jsonResp(400, {{"error", "bad_json"}});

  std::lock_guard lk(mu_);
  if (body.contains("envelope")) {
    if (!body["envelope"].is_string()) return jsonResp(400, {{"error", "bad_envelope"}});
    envelope_ = body["envelope"].get<std::string>();
    return jsonResp(200, {{"envelope", envelope_}});
  }
  std::string payload;
  if (body.contains("payload")) {
    if (!body["payload"].is_string()) return jsonResp(400, {{"error", "bad_payload"}});
    payload = body["payload"].get<std::string>();
  } else {
    json m = {{"app", body.contains("app") ? body["app"] : json("ru.orvane")},
              {"issued", field<int64_t>(body, "issued", nowSec())}};
    for (const char* os : {"windows", "android"}) {
      if (!body.contains(os) || body[os].is_null()) continue;
      if (!body[os].is_object()) return jsonResp(400, {{"error", "bad_entry"}});
      const json& in = body[os];
      std::string version = field<std::string>(in, "version", "1.0.27");
      // Defaults make a well-formed entry; any field the caller gives is taken as given.
      json e = {{"version", version},
                {"url", base_ + "Orvane-" + version + ".zip"},
                {"sha256", std::string(64, 'a')},
                {"size", 1},
                {"notes", ""}};
      // A real package: the given program zipped as the update's "Orvane.exe", served under
      // the entry's default address, its hash and size in the entry.
      std::string exe = field<std::string>(in, "packageExe", "");
      if (!exe.empty()) {
        std::string zip = zipOf(exe);
        if (zip.empty()) return jsonResp(400, {{"error", "bad_package"}});
        e["sha256"] = sha256Hex(zip);
        e["size"] = zip.size();
        packages_["Orvane-" + version + ".zip"] = std::move(zip);
      }
      for (auto it = in.begin(); it != in.end(); ++it)
        if (it.key() != "packageExe") e[it.key()] = it.value();
      m[os] = e;
    }
    payload = m.dump();
  }
  std::string sig;
  if (body.contains("sig")) {
    sig = field<std::string>(body, "sig", "");
  } else if (field<std::string>(body, "signWith", "") == "other") {
    Key other;
    other.pkey = EVP_EC_gen("P-256");
    sig = sign(other, payload);
  } else {
    sig = sign(*key_, payload);
  }
  envelope_ = json{{"payload", payload}, {"sig", sig}}.dump();
  return jsonResp(200, {{"envelope", envelope_}});
}

}  // namespace devstack
