#pragma once
// Tracks threads started for background work so that shutdown can wait for
// them. Finished threads are joined when the next one starts or on waitAll;
// nothing is ever detached. Thread-safe.
//
// A group may keep a few finished threads waiting for the next task, which
// then starts without the cost of a new thread (jobs that arrive one after
// another). Such a thread ends after its idle time, on waitAll and with the
// group.

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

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
  struct Task {
    std::thread thread;
    bool finished = false;       // the thread is ending: join it
    std::function<void()> next;  // handed to it while it waits idle
    bool retire = false;         // asked to end while it waits idle
    std::condition_variable wake;
  };
  void run(Task* t, std::function<void()> f);
  void reapLocked(std::list<Task>& out);

  const size_t keepIdle_;
  const Duration idleLimit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  std::vector<Task*> idle_;  // waiting for a task; most recently idle last
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace lumivar
