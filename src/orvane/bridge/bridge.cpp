// Bridge request handling and argument access.
#include "orvane/bridge/bridge.h"

#include <openssl/crypto.h>

#include "orvane/json_text.h"
#include "orvane/run_values.h"
#include "orvane/seams.h"

namespace orvane {

BridgeArgs BridgeArgs::FromBody(const std::string& body, bool truncated) {
  if (truncated) return {};
  nlohmann::json v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!v.is_array()) return {};
  return BridgeArgs(std::move(v));
}

std::string BridgeArgs::text(size_t i) const {
  if (i < args_.size() && args_[i].is_string()) return args_[i].get<std::string>();
  return {};
}

bool BridgeArgs::truth(size_t i) const { return i < args_.size() && args_[i].is_boolean() && args_[i].get<bool>(); }

const BridgeHandler* CommandTable::find(const std::string& name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

nlohmann::json runBridgeCommand(const std::string& name, const BridgeArgs& args) {
  const BridgeHandler* h = bridgeCommands().find(name);
  return h ? (*h)(args) : nlohmann::json();
}

std::string bridgeEnvelope(const nlohmann::json& result) { return "{\"r\":" + jsonCompact(result) + "}\n"; }

namespace {

bool tokenMatches(const std::string& given) {
  // Compared in constant time, so the answer's timing tells nothing about the token.
  return !token.empty() && given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

std::optional<UiResponse> bridgeRefusal(const UiRequest& head) {
  if (head.method != "POST" || !tokenMatches(head.token)) return forbidden();
  return std::nullopt;
}

UiResponse handleBridge(const UiRequest& req) {
  if (auto refused = bridgeRefusal(req)) return *refused;
  BridgeArgs args = BridgeArgs::FromBody(req.body, req.bodyTruncated);
  uiReady();
  std::string name = req.path.substr(std::string_view("/bridge/").size());
  return makeResponse(200, "application/json", bridgeEnvelope(runBridgeCommand(name, args)));
}

}  // namespace orvane
