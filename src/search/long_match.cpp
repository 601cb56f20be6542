#include "search/long_match.h"

#include <list>
#include <thread>

#include "base/errors.h"
#include "base/mutex.h"

namespace lumivar {

namespace {

struct Outcome {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  bool found GUARDED_BY(mu) = false;
  size_t start GUARDED_BY(mu) = 0;
  size_t length GUARDED_BY(mu) = 0;
  // The worker no longer touches the pool: join it. Under the pool's mu,
  // which the analysis cannot name from here.
  bool released = false;
};

// The process's long-search workers. Never destroyed, so that exit does not
// wait for a search nobody wants any more.
struct Pool {
  Mutex mu;
  CondVar cv;
  size_t running GUARDED_BY(mu) = 0;
  std::list<std::pair<std::thread, std::shared_ptr<Outcome>>> abandoned GUARDED_BY(mu);

  // Joins the abandoned workers that have finished, outside the lock.
  void reap() {
    std::list<std::pair<std::thread, std::shared_ptr<Outcome>>> done;
    {
      MutexLock lk(mu);
      for (auto it = abandoned.begin(); it != abandoned.end();) {
        auto next = std::next(it);
        if (it->second->released) done.splice(done.end(), abandoned, it);
        it = next;
      }
    }
    for (auto& [t, o] : done) t.join();
  }
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

LongMatcher::LongMatcher(ContextPtr ctx, std::string_view whole)
    : ctx_(std::move(ctx)), whole_(whole) {}

bool LongMatcher::match(const std::shared_ptr<const RE2>& re, std::string_view text, size_t from,
                        size_t to, re2::StringPiece* m) {
  Pool& p = pool();
  p.reap();
  {
    MutexLock lk(p.mu);
    if (!waitCtx(ctx_, p.mu, p.cv,
                 [&]() REQUIRES(p.mu) { return p.running < kLongMatchWorkers; })) {
      throw Cancelled();
    }
    ++p.running;
  }
  // From here the slot is ours until the worker gives it back.
  std::shared_ptr<const std::string> copy;
  size_t offset = 0;
  std::shared_ptr<Outcome> out;
  try {
    const bool inside =
        text.data() >= whole_.data() && text.data() + text.size() <= whole_.data() + whole_.size();
    if (inside) {
      if (!copy_) copy_ = std::make_shared<const std::string>(whole_);
      copy = copy_;
      offset = static_cast<size_t>(text.data() - whole_.data());
    } else {
      copy = std::make_shared<const std::string>(text);
    }
    out = std::make_shared<Outcome>();
  } catch (...) {
    MutexLock lk(p.mu);
    --p.running;
    p.cv.notifyAll();
    throw;
  }
  const bool wantMatch = m != nullptr;
  std::thread worker;
  try {
    worker = std::thread([re, copy, offset, size = text.size(), from, to, wantMatch, out, &p] {
      const std::string_view t(copy->data() + offset, size);
      re2::StringPiece found;
      const bool hit =
          re->Match(t, from, to, RE2::UNANCHORED, wantMatch ? &found : nullptr, wantMatch ? 1 : 0);
      {
        MutexLock lk(out->mu);
        out->done = true;
        out->found = hit;
        if (hit && wantMatch) {
          out->start = static_cast<size_t>(found.data() - t.data());
          out->length = found.size();
        }
      }
      out->cv.notifyAll();
      MutexLock lk(p.mu);
      --p.running;
      out->released = true;
      p.cv.notifyAll();
    });
  } catch (...) {
    MutexLock lk(p.mu);
    --p.running;
    p.cv.notifyAll();
    throw;
  }
  bool finished;
  {
    MutexLock lk(out->mu);
    finished = waitCtx(ctx_, out->mu, out->cv, [&]() REQUIRES(out->mu) { return out->done; });
  }
  if (!finished) {
    try {
      MutexLock lk(p.mu);
      p.abandoned.emplace_back(std::move(worker), out);
    } catch (...) {
      // No room to keep it: wait for it rather than lose the thread.
      if (worker.joinable()) worker.join();
    }
    throw Cancelled();
  }
  worker.join();
  MutexLock lk(out->mu);  // the worker is gone: only for the analysis
  if (out->found && m) *m = re2::StringPiece(text.data() + out->start, out->length);
  return out->found;
}

}  // namespace lumivar
