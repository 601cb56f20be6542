#include "computer/pixel_budget.h"

#include <utility>

namespace lumivar {

PixelBudget& PixelBudget::process() {
  static PixelBudget budget(kDecodeBudgetBytes);
  return budget;
}

// The source is left with a null budget, so its destructor returns nothing and the bytes are given
// back once.
PixelBudget::Grant::Grant(Grant&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

PixelBudget::Grant& PixelBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->release(bytes_);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

PixelBudget::Grant::~Grant() {
  if (budget_) budget_->release(bytes_);
}

std::variant<PixelBudget::Grant, PixelBudget::Refused> PixelBudget::acquire(const ContextPtr& ctx,
                                                                            int64_t bytes) {
  if (bytes > total_) {
    return Refused{"decoding needs " + std::to_string(bytes >> 20) + " MB of memory, above the " +
                   std::to_string(total_ >> 20) + " MB limit"};
  }
  MutexLock lk(mu_);
  // Seen by others only while the lock is let go, that is while it waits.
  ++waiting_;
  const bool fits = waitCtx(ctx, mu_, cv_, [&]() REQUIRES(mu_) { return used_ + bytes <= total_; });
  --waiting_;
  if (!fits) return Refused{ctx->err()};
  used_ += bytes;
  return Grant(this, bytes);
}

int64_t PixelBudget::inUse() const {
  MutexLock g(mu_);
  return used_;
}

int PixelBudget::waiting() const {
  MutexLock g(mu_);
  return waiting_;
}

void PixelBudget::release(int64_t bytes) {
  {
    MutexLock g(mu_);
    used_ -= bytes;
  }
  cv_.notifyAll();
}

}  // namespace lumivar
