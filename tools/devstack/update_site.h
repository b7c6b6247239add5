// The service's update site: /download/update.json as a signed envelope, signed with the test
// world's own update key (made once per state folder), and the control that publishes a chosen
// manifest, or a broken envelope, for tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "https_server.h"

namespace devstack {

class UpdateSite {
 public:
  // Loads or creates update-key.pem (owner-only) and update-key.pub.pem in stateDir; `base` is
  // the download base ("https://api.orvane.test:PORT/download/"). Publishes a manifest without
  // entries.
  bool init(const std::string& stateDir, const std::string& base, std::string& err);
  const std::string& publicKeyFile() const { return publicKeyFile_; }

  // GET /download/update.json (any query) answers the published envelope, GET /download/<name>
  // a package published with it; other files 404.
  Response serve(const Request& req);
  // POST /__devstack/update publishes (see README); DELETE goes back to the manifest without entries.
  Response control(const Request& req);

 private:
  struct Key;
  std::string sign(const Key& key, const std::string& payload) const;

  std::mutex mu_;
  std::string base_, publicKeyFile_;
  std::shared_ptr<Key> key_;
  std::string envelope_;
  std::map<std::string, std::string> packages_;  // path under /download/ → zip bytes
};

}  // namespace devstack
