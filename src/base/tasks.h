#pragma once
// Tracks threads started for background work so that shutdown can wait for
// them. Finished threads are joined when the next one starts or on waitAll;
// nothing is ever detached. Thread-safe.
//
// A group may keep a few finished threads waiting for the next task, which
// then starts without the cost of a new thread (jobs that arrive one after
// another). Such a thread ends after its idle time, on waitAll and with the
// group.

#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace lumivar {

class TaskGroup {
 public:
  explicit TaskGroup(size_t keepIdle = 0, Duration idleLimit = std::chrono::seconds(30));
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every thread, however long that takes.
  ~TaskGroup();

  void spawn(std::function<void()> f);
  // Waits until every task has finished or the deadline passes; true when
  // all finished, and then every thread of the group has been joined.
  bool waitAll(Clock::time_point deadline);
  size_t running() const;

 private:
  // The members after thread are the group's mu_'s.
  struct Task {
    std::thread thread;
    bool finished = false;       // the thread is ending: join it
    std::function<void()> next;  // handed to it while it waits idle
    bool retire = false;         // asked to end while it waits idle
    CondVar wake;
  };
  void run(Task* t, std::function<void()> f) EXCLUDES(mu_);
  void reapLocked(std::list<Task>& out) REQUIRES(mu_);

  const size_t keepIdle_;
  const Duration idleLimit_;
  mutable Mutex mu_;
  CondVar cv_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
  // waiting for a task; most recently idle last
  std::vector<Task*> idle_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace lumivar
