// The bridge: POST /bridge/<command> with the run's token, a JSON array of arguments in,
// {"r": result} out. Commands live in a table that each module adds its own to.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orvane/server/ui_server.h"

namespace orvane {

// The arguments of one call. Values of the wrong type read as "" or false; nothing is converted.
class BridgeArgs {
 public:
  BridgeArgs() = default;
  explicit BridgeArgs(nlohmann::json array) : args_(std::move(array)) {}
  // The body as arguments: one complete JSON array, else no arguments at all.
  static BridgeArgs FromBody(const std::string& body, bool truncated);

  std::string text(size_t i) const;
  bool truth(size_t i) const;
  size_t size() const { return args_.size(); }

 private:
  nlohmann::json args_ = nlohmann::json::array();
};

// A command's result; null for commands without one.
using BridgeHandler = std::function<nlohmann::json(const BridgeArgs&)>;

class CommandTable {
 public:
  // Adds or replaces the command (a module that lands later replaces its placeholder).
  void add(const std::string& name, BridgeHandler handler) { commands_[name] = std::move(handler); }
  const BridgeHandler* find(const std::string& name) const;

 private:
  std::map<std::string, BridgeHandler> commands_;
};

// Each module's commands (command_table.cpp puts them together).
void addStateCommands(CommandTable& table);    // get set getBool setBool hasSession clearSession
void addSystemCommands(CommandTable& table);   // version platform deviceName copy open openVpnSettings
void addPageCommands(CommandTable& table);     // pageSettings
void addConnectionCommands(CommandTable& table);  // vpnStart vpnStop vpnReapply vpnState
void addPendingCommands(CommandTable& table);  // commands of modules not built yet: answer null

const CommandTable& bridgeCommands();

// Runs one command by name; unknown names answer null.
nlohmann::json runBridgeCommand(const std::string& name, const BridgeArgs& args);

// The response envelope: {"r":...} and a line feed, with <, > and & escaped.
std::string bridgeEnvelope(const nlohmann::json& result);

// The token and method check of a "/bridge/" request, which needs only its head: 403 "forbidden"
// for a request that is not a POST with this run's token, else nullopt.
std::optional<UiResponse> bridgeRefusal(const UiRequest& head);

// The "/bridge/" route: token and method checks, uiReady, the command, the envelope.
UiResponse handleBridge(const UiRequest& req);

}  // namespace orvane
