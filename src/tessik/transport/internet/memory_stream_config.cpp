// ToMemoryStreamConfig.
#include "tessik/transport/internet/memory_stream_config.h"

namespace tessik::internet {

Result<std::shared_ptr<const MemoryStreamConfig>> ToMemoryStreamConfig(const config::StreamConfig* settings) {
  auto m = std::make_shared<MemoryStreamConfig>();
  if (!settings) return std::shared_ptr<const MemoryStreamConfig>(m);
  if (settings->Address && settings->Address->IsValid())
    m->Destination = net::TCPDestination(settings->Address->address, settings->Port);
  m->ProtocolName = settings->ProtocolName.empty() ? "tcp" : settings->ProtocolName;
  if (m->ProtocolName != "tcp") return Error::New("Config: unknown transport protocol: ", m->ProtocolName);
  m->SecurityType = settings->SecurityType;
  if (!settings->SecuritySettings.empty())
    m->SecuritySettings = std::make_shared<const config::RealityConfig>(settings->SecuritySettings.front());
  if (!m->SecurityType.empty() && !m->SecuritySettings)
    return Error::New("security ", m->SecurityType, " has no settings");
  m->SocketSettings = settings->SocketSettings;
  return std::shared_ptr<const MemoryStreamConfig>(m);
}

}  // namespace tessik::internet
