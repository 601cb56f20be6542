#pragma once
// Sends the helper's replies to the requests a server makes inside an event
// stream, a few at a time: a bounded queue served by at most `workers`
// threads. A server that floods the helper with requests is slowed down
// (push waits for room, so the stream being read waits too, and the server's
// writes with it) instead of being given a thread and a connection per
// request, which would starve every other job of threads and descriptors.
//
// Lifetime: close (or the destructor) drops what is still queued, waits for
// the replies being sent and joins the workers. Workers start when there is
// work and end when the queue is empty; a few stay parked for a while
// (TaskGroup) so that a burst does not start a thread per reply.
//
// Thread safety: push and close may be called from any thread.
//
// Time-outs: push waits at most as long as its context; each reply is
// bounded by `send` itself.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"

namespace lumivar {

class ReplyQueue {
 public:
  using Send = std::function<void(const std::string& body)>;
  static constexpr size_t kCapacity = 32;
  static constexpr size_t kWorkers = 2;

  explicit ReplyQueue(Send send, size_t capacity = kCapacity, size_t workers = kWorkers);
  ~ReplyQueue();
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Queues a reply, waiting while the queue is full. False when ctx ended or
  // the queue was closed first; the reply is then dropped.
  bool push(const ContextPtr& ctx, std::string body);
  void close();

  // The most workers that ran at once so far.
  size_t mostWorkers() const;

 private:
  void work();

  const Send send_;
  const size_t capacity_;
  const size_t workers_;
  mutable Mutex mu_;
  CondVar room_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  size_t mostRunning_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  TaskGroup tasks_;
};

}  // namespace lumivar
