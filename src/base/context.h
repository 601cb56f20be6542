#pragma once
// Cancellation and deadlines shared by everything that waits.
//
// A Context is derive-only: children end when their parent ends, never the
// reverse. Every blocking operation takes a ContextPtr as its first parameter
// and must return within tens of milliseconds of the context ending; waiting
// code registers an onDone callback that wakes it (a condition variable, a
// curl transfer, a process group).
//
// Thread safety: every operation may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace lumivar {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

class Context;
using ContextPtr = std::shared_ptr<Context>;

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Unregisters a callback on destruction. When the callback is running on
  // another thread at that moment, the destructor waits for it to finish, so
  // after destruction the callback is neither running nor going to run. Never
  // destroy a handle while holding a lock that its callback takes.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&& other) noexcept;
    Callback& operator=(Callback&& other) noexcept;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback() { reset(); }
    void reset();
    explicit operator bool() const { return ctx_ != nullptr; }

   private:
    friend class Context;
    Callback(std::shared_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::shared_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  bool done() const;
  // "" while live, otherwise kContextCanceled or kDeadlineExceeded.
  std::string err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Ends this context and its descendants with "context canceled"; no-op when
  // ended. When another thread is ending this context at the same moment (its
  // deadline, an ancestor's cancel), cancel() returns at once and that thread
  // passes the end on to the descendants.
  void cancel();

  // Runs f once, on the thread that ends the context. When the context has
  // already ended, f is not registered and an empty handle is returned; callers
  // check done() after registering.
  [[nodiscard]] Callback onDone(std::function<void()> f);

  // Blocks until the context ends.
  void wait() const;

  // Not for direct use: see background(), withCancel(), withTimeout().
  struct Private {};
  Context(Private, ContextPtr parent, std::optional<Clock::time_point> deadline, bool ownTimer);
  void attach();

 private:
  friend class DeadlineTimer;
  enum class State { live, canceled, deadline };
  void finish(State why);

  const ContextPtr parent_;
  const std::optional<Clock::time_point> deadline_;
  const bool ownTimer_;
  mutable Mutex mu_;
  mutable CondVar cv_;
  State state_ GUARDED_BY(mu_) = State::live;
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  // callback being run by finish(), 0 when none
  uint64_t runningId_ GUARDED_BY(mu_) = 0;
  std::thread::id runner_ GUARDED_BY(mu_);
  Callback parentLink_ GUARDED_BY(mu_);
  uint64_t timerId_ GUARDED_BY(mu_) = 0;
};

// The root context: never ends.
ContextPtr background();
ContextPtr withCancel(const ContextPtr& parent);
ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
ContextPtr withTimeout(const ContextPtr& parent, Duration d);

// Waits for d or for the context to end; true when the full duration passed.
bool sleepCtx(const ContextPtr& ctx, Duration d);

// Waits on cv (with mu held by the caller) until pred() holds or ctx ends;
// returns pred(), with mu held again. The wake-up callback takes mu, so it is
// dropped only after mu has been let go once. pred reads what mu guards:
// annotate it REQUIRES(mu), as the analysis cannot see that it runs with mu
// held.
template <class Pred>
bool waitCtx(const ContextPtr& ctx, Mutex& mu, CondVar& cv, Pred pred)
    REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
  if (pred()) return true;
  if (ctx->done()) return false;
  Context::Callback wake = ctx->onDone([&mu, &cv] {
    MutexLock g(mu);
    cv.notifyAll();
  });
  while (!pred() && !ctx->done()) cv.wait(mu);
  mu.unlock();
  wake.reset();
  mu.lock();
  return pred();
}

// A one-shot event: fire() once, wait from anywhere.
class Signal {
 public:
  void fire();
  bool fired() const;
  // True when the signal fired, false when ctx ended first.
  bool wait(const ContextPtr& ctx) const;
  // Like wait, but also gives up at the deadline.
  bool waitUntil(const ContextPtr& ctx, Clock::time_point deadline) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

}  // namespace lumivar
