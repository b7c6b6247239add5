// Channel: a named publish/subscribe point of the statistics manager. Publishing never blocks:
// each subscriber has a bounded queue, and a message that does not fit is dropped for that
// subscriber only. Closing the channel ends every subscription.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tessik/common/errors/result.h"
#include "tessik/common/signal/wait_list.h"

namespace tessik::stats {

struct ChannelOptions {
  std::size_t subscriberLimit = 16;  // subscriptions at once
  std::size_t bufferSize = 64;       // queued messages per subscriber
};

class Channel;

class Subscription {
 public:
  // The next message without waiting, if one is queued.
  std::optional<std::any> TryReceive();
  // Waits for the next message; ClosedPipe once the channel is closed (or this subscription
  // ended) and the queue is drained.
  boost::asio::awaitable<Result<std::any>> Receive();
  std::size_t Dropped() const;

 private:
  friend class Channel;
  mutable std::mutex mu_;
  std::deque<std::any> queue_;
  std::size_t capacity_ = 0;
  std::size_t dropped_ = 0;
  bool closed_ = false;
  signal::WaitList waiters_;
  void deliver(const std::any& msg);
  void close();
};

class Channel {
 public:
  explicit Channel(ChannelOptions options = {}) : options_(options) {}
  ~Channel() { (void)Close(); }

  // "too many subscribers" at the limit; "channel closed" after Close.
  Result<std::shared_ptr<Subscription>> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscription>& sub);
  // Hands msg to every subscriber; false when the channel is not running (nothing delivered).
  bool Publish(std::any msg);
  std::size_t Subscribers() const;

  Error Start();
  // Ends every subscription; later Publish and Subscribe calls are refused.
  Error Close();
  bool Running() const;

 private:
  ChannelOptions options_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscription>> subs_;
  bool running_ = false;
  bool closed_ = false;
};

}  // namespace tessik::stats
