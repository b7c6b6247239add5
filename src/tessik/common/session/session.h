// The values that travel with each connection: the session id, Inbound, Outbound list, Content,
// the access message, the buffer policy and the cancel signal. A Context is a value; adding a
// value makes a new Context, so earlier holders keep what they saw. The records it points to are
// written only by the task that handles the connection at that stage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessik/common/net/conn.h"
#include "tessik/common/net/destination.h"
#include "tessik/common/protocol/user.h"

namespace tessik::log {
struct AccessMessage;
}
namespace tessik::signal {
class Done;
class ActivityTimer;
}  // namespace tessik::signal

namespace tessik::session {

using ID = std::uint32_t;

// A nonzero random id.
ID NewID();

struct Inbound {
  net::Destination Source;   // the client
  net::Destination Local;    // the accepting socket
  net::Destination Gateway;  // the listener's configured address and port
  std::string Tag;
  std::string Name;
  std::shared_ptr<const protocol::MemoryUser> User;
  net::Port VlessRoute = 0;
  std::shared_ptr<net::Conn> Conn;
  std::shared_ptr<signal::ActivityTimer> Timer;
  std::int32_t CanSpliceCopy = 0;
};

struct Outbound {
  net::Destination OriginalTarget;
  net::Destination Target;
  net::Destination RouteTarget;
  net::Address Gateway;
  std::string Tag;
  std::string Name;
  std::shared_ptr<net::Conn> Conn;
  std::int32_t CanSpliceCopy = 0;
};

struct SniffingRequest {
  std::vector<std::string> ExcludeForDomain;
  std::vector<std::string> OverrideDestinationForProtocol;
  bool Enabled = false;
  bool MetadataOnly = false;
  bool RouteOnly = false;
};

struct Content {
  std::string Protocol;
  ::tessik::session::SniffingRequest SniffingRequest;
  std::shared_ptr<std::map<std::string, std::string>> Attributes;  // made on first SetAttribute
  bool SkipDNSResolve = false;

  void SetAttribute(const std::string& name, std::string value);
  // Empty when the map or the key is missing.
  std::string Attribute(const std::string& name) const;
};

inline constexpr const char* kForcedOutboundTag = "forcedOutboundTag";

struct Context {
  ID id = 0;
  std::shared_ptr<Inbound> inbound;
  std::shared_ptr<std::vector<Outbound>> outbounds;
  std::shared_ptr<Content> content;
  std::shared_ptr<log::AccessMessage> access;
  std::optional<std::int32_t> bufferPerConnection;  // the policy's PerConnection
  std::shared_ptr<signal::Done> cancel;

  Context WithID(ID v) const;
  Context WithInbound(std::shared_ptr<Inbound> v) const;
  Context WithOutbounds(std::shared_ptr<std::vector<Outbound>> v) const;
  Context WithContent(std::shared_ptr<Content> v) const;
  Context WithAccessMessage(std::shared_ptr<log::AccessMessage> v) const;
  Context WithBufferPolicy(std::int32_t perConnection) const;
  Context WithCancel(std::shared_ptr<signal::Done> v) const;
};

// Writing the forced tag creates the Content and its map when missing.
Context SetForcedOutboundTag(const Context& ctx, const std::string& tag);

}  // namespace tessik::session
