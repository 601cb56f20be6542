#include "base/context.h"

#include <set>
#include <utility>
#include <vector>

namespace lumivar {

// One thread ends every context whose deadline passes. Entries hold weak
// references, and a context that ends early removes its own entry.
//
// Never destroyed, and its thread ends with the process: the menu bar ends
// the process with exit() (as AppKit's terminate: does) while a task may
// still be in a timed wait, whose context removes its entry here after the
// static destructors have run.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* const timer = new DeadlineTimer;
    return *timer;
  }

  uint64_t add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    MutexLock g(mu_);
    uint64_t id = ++nextId_;
    entries_.emplace(Key{when, id}, std::move(ctx));
    // A deadline after the thread's next wake-up is seen then: waking it
    // now would only cost a thread switch for every timed request.
    if (when < wakeAt_) cv_.notifyAll();
    return id;
  }

  void remove(Clock::time_point when, uint64_t id) {
    MutexLock g(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  DeadlineTimer() : thread_([this] { loop(); }) {}

  void loop() {
    MutexLock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        wakeAt_ = Clock::time_point::max();
        cv_.wait(mu_);
        continue;
      }
      auto first = entries_.begin();
      // A copy: remove() may erase the entry while we wait, and wait_until
      // reads its time point again after waking.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        wakeAt_ = when;
        cv_.waitUntil(mu_, when);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      entries_.erase(first);
      lk.unlock();
      if (auto ctx = weak.lock()) ctx->finish(Context::State::deadline);
      lk.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::map<Key, std::weak_ptr<Context>> entries_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  // When the thread will look at entries_ next on its own; min while it runs.
  Clock::time_point wakeAt_ GUARDED_BY(mu_) = Clock::time_point::min();
  std::thread thread_;
};

Context::Callback::Callback(Callback&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

Context::Callback& Context::Callback::operator=(Callback&& other) noexcept {
  if (this != &other) {
    reset();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Callback::reset() {
  if (!ctx_) return;
  std::shared_ptr<Context> ctx = std::move(ctx_);
  ctx_.reset();
  MutexLock lk(ctx->mu_);
  ctx->callbacks_.erase(id_);
  if (ctx->runningId_ == id_ && ctx->runner_ != std::this_thread::get_id()) {
    while (ctx->runningId_ == id_) ctx->cv_.wait(ctx->mu_);
  }
  id_ = 0;
}

Context::Context(Private, ContextPtr parent, std::optional<Clock::time_point> deadline,
                 bool ownTimer)
    : parent_(std::move(parent)), deadline_(deadline), ownTimer_(ownTimer) {}

Context::~Context() {
  if (deadline_ && timerId_ != 0) DeadlineTimer::instance().remove(*deadline_, timerId_);
}

void Context::attach() {
  if (parent_) {
    std::weak_ptr<Context> weak = weak_from_this();
    const ContextPtr& parent = parent_;
    Callback link = parent->onDone([weak, parent = parent.get()] {
      if (auto self = weak.lock()) {
        self->finish(parent->err() == kDeadlineExceeded ? State::deadline : State::canceled);
      }
    });
    if (!link) {
      finish(parent_->done() && parent_->err() == kDeadlineExceeded ? State::deadline
                                                                    : State::canceled);
      return;
    }
    // The parent may end us on another thread as soon as the link exists, and
    // finish() takes parentLink_ under mu_; when it already ran, the link is
    // dropped here, outside the lock.
    MutexLock g(mu_);
    if (state_ != State::live) return;
    parentLink_ = std::move(link);
  }
  if (deadline_ && ownTimer_) {
    if (Clock::now() >= *deadline_) {
      finish(State::deadline);
      return;
    }
    uint64_t id = DeadlineTimer::instance().add(*deadline_, weak_from_this());
    MutexLock lk(mu_);
    if (state_ == State::live) {
      timerId_ = id;
      return;
    }
    lk.unlock();
    DeadlineTimer::instance().remove(*deadline_, id);
  }
}

bool Context::done() const {
  MutexLock g(mu_);
  return state_ != State::live;
}

std::string Context::err() const {
  MutexLock g(mu_);
  switch (state_) {
    case State::live:
      return "";
    case State::canceled:
      return kContextCanceled;
    case State::deadline:
      return kDeadlineExceeded;
  }
  return "";
}

void Context::cancel() { finish(State::canceled); }

void Context::finish(State why) {
  MutexLock lk(mu_);
  if (state_ != State::live) return;
  state_ = why;
  uint64_t timerId = std::exchange(timerId_, 0);
  runner_ = std::this_thread::get_id();
  cv_.notifyAll();
  // Callbacks run one at a time in registration order; each is taken out of
  // the map first so that a concurrent reset() can tell it is running.
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    runningId_ = it->first;
    std::function<void()> f = std::move(it->second);
    callbacks_.erase(it);
    lk.unlock();
    f();
    lk.lock();
    runningId_ = 0;
    cv_.notifyAll();
  }
  lk.unlock();
  if (deadline_ && timerId != 0) DeadlineTimer::instance().remove(*deadline_, timerId);
  // The parent no longer needs to reach us.
  Callback link;
  {
    MutexLock g(mu_);
    link = std::move(parentLink_);
  }
}

Context::Callback Context::onDone(std::function<void()> f) {
  MutexLock g(mu_);
  if (state_ != State::live) return Callback();
  uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(f));
  return Callback(shared_from_this(), id);
}

void Context::wait() const {
  MutexLock lk(mu_);
  while (state_ == State::live) cv_.wait(mu_);
}

ContextPtr background() {
  static const ContextPtr root =
      std::make_shared<Context>(Context::Private{}, nullptr, std::nullopt, false);
  return root;
}

ContextPtr withCancel(const ContextPtr& parent) {
  // The parent's deadline reaches the child through the parent: no timer.
  auto ctx = std::make_shared<Context>(Context::Private{}, parent, parent->deadline(), false);
  ctx->attach();
  return ctx;
}

ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto inherited = parent->deadline();
  bool own = !inherited || deadline < *inherited;
  auto ctx =
      std::make_shared<Context>(Context::Private{}, parent, own ? deadline : *inherited, own);
  ctx->attach();
  return ctx;
}

ContextPtr withTimeout(const ContextPtr& parent, Duration d) {
  return withDeadline(parent, Clock::now() + d);
}

bool sleepCtx(const ContextPtr& ctx, Duration d) {
  Mutex m;
  CondVar cv;
  MutexLock lk(m);
  auto until = Clock::now() + d;
  if (ctx->done()) return false;
  Context::Callback wake = ctx->onDone([&] {
    MutexLock g(m);
    cv.notifyAll();
  });
  while (!ctx->done()) {
    if (!cv.waitUntil(m, until) && Clock::now() >= until) break;
  }
  bool ended = ctx->done();
  lk.unlock();
  wake.reset();
  return !ended;
}

void Signal::fire() {
  MutexLock g(mu_);
  fired_ = true;
  cv_.notifyAll();
}

bool Signal::fired() const {
  MutexLock g(mu_);
  return fired_;
}

bool Signal::wait(const ContextPtr& ctx) const {
  MutexLock lk(mu_);
  return waitCtx(ctx, mu_, cv_, [&]() REQUIRES(mu_) { return fired_; });
}

bool Signal::waitUntil(const ContextPtr& ctx, Clock::time_point deadline) const {
  return wait(withDeadline(ctx, deadline));
}

}  // namespace lumivar
