#include "base/tasks.h"

#include <algorithm>

namespace lumivar {

TaskGroup::TaskGroup(size_t keepIdle, Duration idleLimit)
    : keepIdle_(keepIdle), idleLimit_(idleLimit) {}

TaskGroup::~TaskGroup() {
  std::list<Task> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    for (Task* t : idle_) t->wake.notify_one();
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

void TaskGroup::run(Task* t, std::function<void()> f) {
  std::unique_lock<std::mutex> lk(mu_, std::defer_lock);
  while (true) {
    f();
    // What the task holds goes before anyone learns that it has finished.
    f = nullptr;
    lk.lock();
    --running_;
    cv_.notify_all();
    if (stopping_ || idle_.size() >= keepIdle_) break;
    t->retire = false;
    idle_.push_back(t);
    t->wake.wait_for(lk, idleLimit_, [&] { return t->next || t->retire || stopping_; });
    if (!t->next) {
      // spawn takes a thread out of idle_ when it hands it a task.
      idle_.erase(std::find(idle_.begin(), idle_.end(), t));
      cv_.notify_all();
      break;
    }
    f = std::move(t->next);
    t->next = nullptr;
    lk.unlock();
  }
  t->finished = true;
}

void TaskGroup::spawn(std::function<void()> f) {
  std::list<Task> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    reapLocked(done);
    ++running_;
    if (!idle_.empty()) {
      Task* t = idle_.back();
      idle_.pop_back();
      t->next = std::move(f);
      // Under the lock: once it is left, the thread may run the task, idle
      // out and be reaped before a notify would reach it.
      t->wake.notify_one();
    } else {
      Task& task = tasks_.emplace_back();
      task.thread =
          std::thread([this, t = &task, f = std::move(f)]() mutable { run(t, std::move(f)); });
    }
  }
  for (auto& t : done) t.thread.join();
}

bool TaskGroup::waitAll(Clock::time_point deadline) {
  std::list<Task> done;
  bool all;
  {
    std::unique_lock<std::mutex> lk(mu_);
    all = cv_.wait_until(lk, deadline, [&] { return running_ == 0; });
    if (all) {
      // Nobody waiting for the end needs the idle threads; they end at once
      // (asked again each time, should a task spawned meanwhile go idle).
      cv_.wait(lk, [&] {
        for (Task* t : idle_) {
          t->retire = true;
          t->wake.notify_one();
        }
        return idle_.empty();
      });
    }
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
