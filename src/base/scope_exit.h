#pragma once
// Runs a function when the scope ends, however it ends (as llvm's
// make_scope_exit or absl::Cleanup): the one way to clean up what has no
// owning type of its own.
//
//   ScopeExit closeEntry([&] { zip_fclose(f); });
//
// release() keeps the function from running. The function must not throw.

#include <utility>

namespace lumivar {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(ScopeExit&& other) noexcept
      : f_(std::move(other.f_)), armed_(std::exchange(other.armed_, false)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }

  void release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace lumivar
