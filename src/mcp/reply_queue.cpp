/*
 * push queues a body and starts a worker while fewer than workers_ run; workers drain the queue
 * until it is empty or close() empties it.
 */
#include "mcp/reply_queue.h"

#include <algorithm>
#include <utility>

namespace lumivar {

ReplyQueue::ReplyQueue(Send send, size_t capacity, size_t workers)
    : send_(std::move(send)),
      capacity_(std::max<size_t>(capacity, 1)),
      workers_(std::max<size_t>(workers, 1)),
      tasks_(workers_) {}

ReplyQueue::~ReplyQueue() { close(); }

bool ReplyQueue::push(const ContextPtr& ctx, std::string body) {
  MutexLock g(mu_);
  if (!waitCtx(ctx, mu_, room_,
               [&]() REQUIRES(mu_) { return closed_ || queue_.size() < capacity_; })) {
    return false;
  }
  if (closed_) return false;
  queue_.push_back(std::move(body));
  if (running_ < workers_) {
    ++running_;
    mostRunning_ = std::max(mostRunning_, running_);
    tasks_.spawn([this] { work(); });
  }
  return true;
}

void ReplyQueue::work() {
  MutexLock g(mu_);
  while (!queue_.empty() && !closed_) {
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    room_.notifyAll();
    // Sending without the lock lets push and the other worker go on.
    g.unlock();
    send_(body);
    g.lock();
  }
  // Under the same lock as the last look at the queue, so a later push sees the lower count and
  // starts a worker.
  --running_;
}

void ReplyQueue::close() {
  {
    MutexLock g(mu_);
    closed_ = true;
    queue_.clear();
    room_.notifyAll();
  }
  // Outside the lock, which workers need to finish.
  tasks_.waitAll(Clock::time_point::max());
}

size_t ReplyQueue::mostWorkers() const {
  MutexLock g(mu_);
  return mostRunning_;
}

}  // namespace lumivar
