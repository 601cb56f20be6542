#include "base/tasks.h"

namespace lumivar {

TaskGroup::~TaskGroup() {
  std::list<Task> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void TaskGroup::reapLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

void TaskGroup::spawn(std::function<void()> f) {
  std::list<Task> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    reapLocked(done);
    tasks_.emplace_back();
    ++running_;
    auto it = std::prev(tasks_.end());
    it->thread = std::thread([this, it, f = std::move(f)] {
      f();
      std::lock_guard<std::mutex> g(mu_);
      it->finished = true;
      --running_;
      cv_.notify_all();
    });
  }
  for (auto& t : done) t.thread.join();
}

bool TaskGroup::waitAll(Clock::time_point deadline) {
  std::list<Task> done;
  bool all;
  {
    std::unique_lock<std::mutex> lk(mu_);
    all = cv_.wait_until(lk, deadline, [&] { return running_ == 0; });
    reapLocked(done);
  }
  for (auto& t : done) t.thread.join();
  return all;
}

size_t TaskGroup::running() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_;
}

}  // namespace lumivar
