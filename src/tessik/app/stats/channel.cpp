// Channel and Subscription.
#include "tessik/app/stats/channel.h"

#include <algorithm>

namespace tessik::stats {

// Moves published messages from a Channel into the queue of each Subscription, and from there to
// receivers that poll or wait. The channel's lock covers its subscriber list and state flags, and
// each subscription guards its own queue with a second lock. Publish, Unsubscribe and Close let go
// of the first before they take the second, so the two are not held together.
void Subscription::deliver(const std::any& msg) {
  // Declared ahead of the lock so that it is destroyed after the unlock; in the other order it
  // would end while mu_ is still held.
  signal::WaitList::Wakeups wake;
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (queue_.size() >= capacity_) {
    ++dropped_;  // a slow subscriber never holds up the publisher
    return;
  }
  queue_.push_back(msg);
  wake = waiters_.TakeAll();
}

void Subscription::close() {
  signal::WaitList::Wakeups wake;
  std::lock_guard lock(mu_);
  closed_ = true;
  wake = waiters_.TakeAll();
}

std::optional<std::any> Subscription::TryReceive() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  std::any m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

boost::asio::awaitable<Result<std::any>> Subscription::Receive() {
  std::function<bool()> ready = [this] { return !queue_.empty() || closed_; };
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // The queue is tested before closed_, otherwise messages still queued at the close would be
      // lost.
      if (!queue_.empty()) {
        std::any m = std::move(queue_.front());
        queue_.pop_front();
        co_return m;
      }
      if (closed_) co_return Error::ClosedPipe();
    }
    // A message can arrive between the unlock above and this wait, hence the ready test passed
    // along with the mutex. The loop then looks again, because deliver takes all waiters at once:
    // with two receivers and one message, the second finds the queue empty and waits on.
    auto ec = co_await waiters_.Wait(mu_, ready);
    if (ec) co_return Error::Canceled();
  }
}

std::size_t Subscription::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

Result<std::shared_ptr<Subscription>> Channel::Subscribe() {
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("channel closed");
  if (subs_.size() >= options_.subscriberLimit) return Error::New("too many subscribers");
  auto sub = std::make_shared<Subscription>();
  // Left at its initial 0, the test in deliver would read 0 >= 0 and drop every message.
  sub->capacity_ = options_.bufferSize;
  subs_.push_back(sub);
  return sub;
}

void Channel::Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(subs_.begin(), subs_.end(), sub);
    if (it == subs_.end()) return;
    subs_.erase(it);
  }
  sub->close();
}

bool Channel::Publish(std::any msg) {
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(mu_);
    if (!running_) return false;
    // The copy keeps each subscription alive during delivery without the channel lock. One
    // unsubscribed meanwhile is closed, and its deliver returns early.
    subs = subs_;
  }
  for (auto& s : subs) s->deliver(msg);
  return true;
}

std::size_t Channel::Subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

Error Channel::Start() {
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("channel closed");
  running_ = true;
  return {};
}

Error Channel::Close() {
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    closed_ = true;
    // The swap empties the list, so a second Close finds no subscription left to end.
    subs.swap(subs_);
  }
  for (auto& s : subs) s->close();
  return {};
}

bool Channel::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace tessik::stats
