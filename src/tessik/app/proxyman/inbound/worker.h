// The inbound workers: one TCP worker per port with an accepting listener, one UDP worker per
// port with a datagram listener and one session per client address.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tessik/app/stats/counter.h"
#include "tessik/common/net/destination.h"
#include "tessik/common/signal/scheduler.h"
#include "tessik/common/session/session.h"
#include "tessik/core/config/config.h"
#include "tessik/features/routing/dispatcher.h"
#include "tessik/proxy/proxy.h"
#include "tessik/transport/internet/memory_stream_config.h"

namespace tessik::proxyman::inbound {

class Worker;

struct WorkerSettings {
  net::Address address;
  net::Port port = 0;
  std::shared_ptr<proxy::Inbound> proxy;
  std::shared_ptr<const internet::MemoryStreamConfig> stream;
  std::string tag;
  std::shared_ptr<features::routing::Dispatcher> dispatcher;
  std::optional<config::SniffingConfig> sniffingConfig;
  std::shared_ptr<stats::Counter> uplinkCounter;
  std::shared_ptr<stats::Counter> downlinkCounter;
  session::Context ctx;
  bool cone = true;
  // For port 0: the TCP worker whose bound port this UDP worker takes, so a SOCKS UDP ASSOCIATE
  // reply (which announces the TCP listener's port) names the port datagrams really reach.
  std::weak_ptr<Worker> samePortAs;
  // The UDP idle clean-up's timer and clock (Unix seconds); the Asio timer and the system clock
  // when absent. Tests give a manual scheduler and its clock.
  std::shared_ptr<signal::Scheduler> cleanupScheduler;
  std::function<std::int64_t()> clock;
};

class Worker {
 public:
  virtual ~Worker() = default;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
  virtual net::Port Port() const = 0;  // the bound port once started
  virtual net::Network Network() const = 0;
};

std::shared_ptr<Worker> NewTcpWorker(WorkerSettings settings);
std::shared_ptr<Worker> NewUdpWorker(WorkerSettings settings);

// The content record a new connection starts with (sniffing request copied when configured).
std::shared_ptr<session::Content> NewContent(const std::optional<config::SniffingConfig>& sniffing);

}  // namespace tessik::proxyman::inbound
