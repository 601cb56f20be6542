#include "base/tasks.h"

#include <algorithm>

namespace lumivar {

TaskGroup::TaskGroup(size_t keepIdle, Duration idleLimit)
    : keepIdle_(keepIdle), idleLimit_(idleLimit) {}

TaskGroup::~TaskGroup() {
  std::list<Task> all;
  {
    MutexLock g(mu_);
    stopping_ = true;
    for (Task* t : idle_) t->wake.notifyOne();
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
  while (true) {
    f();
    // What the task holds goes before anyone learns that it has finished.
    f = nullptr;
    MutexLock lk(mu_);
    --running_;
    cv_.notifyAll();
    if (stopping_ || idle_.size() >= keepIdle_) {
      t->finished = true;
      return;
    }
    t->retire = false;
    idle_.push_back(t);
    const Clock::time_point idleEnd = Clock::now() + idleLimit_;
    while (!t->next && !t->retire && !stopping_) {
      if (!t->wake.waitUntil(mu_, idleEnd)) break;
    }
    if (!t->next) {
      // spawn takes a thread out of idle_ when it hands it a task.
      idle_.erase(std::find(idle_.begin(), idle_.end(), t));
      cv_.notifyAll();
      t->finished = true;
      return;
    }
    f = std::move(t->next);
    t->next = nullptr;
  }
}

void TaskGroup::spawn(std::function<void()> f) {
  std::list<Task> done;
  {
    MutexLock g(mu_);
    reapLocked(done);
    ++running_;
    if (!idle_.empty()) {
      Task* t = idle_.back();
      idle_.pop_back();
      t->next = std::move(f);
      // Under the lock: once it is left, the thread may run the task, idle
      // out and be reaped before a notify would reach it.
      t->wake.notifyOne();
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
    MutexLock lk(mu_);
    while (running_ != 0 && cv_.waitUntil(mu_, deadline)) {
    }
    all = running_ == 0;
    if (all) {
      // Nobody waiting for the end needs the idle threads; they end at once
      // (asked again each time, should a task spawned meanwhile go idle).
      while (true) {
        for (Task* t : idle_) {
          t->retire = true;
          t->wake.notifyOne();
        }
        if (idle_.empty()) break;
        cv_.wait(mu_);
      }
    }
    reapLocked(done);
  }
  for (auto& t : done) t.thread.join();
  return all;
}

size_t TaskGroup::running() const {
  MutexLock g(mu_);
  return running_;
}

}  // namespace lumivar
