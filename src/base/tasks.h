#pragma once
// Tracks threads started for background work so that shutdown can wait for
// them. Finished threads are joined when the next one starts or on waitAll;
// nothing is ever detached. Thread-safe.

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace lumivar {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every thread, however long that takes.
  ~TaskGroup();

  void spawn(std::function<void()> f);
  // Waits until every task has finished or the deadline passes; true when all finished.
  bool waitAll(Clock::time_point deadline);
  size_t running() const;

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void reapLocked(std::list<Task>& out);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  size_t running_ = 0;
};

}  // namespace lumivar
