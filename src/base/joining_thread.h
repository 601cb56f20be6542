#pragma once
// A std::thread that is joined when it leaves its scope or is assigned over,
// so no way out of a block (a return, an exception) leaves it running or ends
// the program. It offers no stop request: work that must end early watches
// the Context it is given, and the owner cancels that before the join.
//
// Like std::thread, one object is used from one thread at a time.

#include <thread>
#include <type_traits>
#include <utility>

namespace lumivar {

class JoiningThread {
 public:
  JoiningThread() noexcept = default;
  template <typename F, typename... Args>
  requires(!std::is_same_v<std::remove_cvref_t<F>, JoiningThread>) explicit JoiningThread(
      F&& f, Args&&... args)
      : thread_(std::forward<F>(f), std::forward<Args>(args)...) {}
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  JoiningThread(JoiningThread&&) noexcept = default;
  // Joins the thread this one held before taking over other's.
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~JoiningThread() { join(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  // Waits for the thread; nothing when there is none (or it was joined).
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace lumivar
