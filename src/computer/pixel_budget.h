#pragma once
// A process-wide allowance of memory for decoded pixels, so that several
// pictures read at once cannot together take more than a fixed amount: a
// decode takes a grant for its working memory before it allocates, and gives
// it back when the grant is destroyed.
//
// Thread-safe. acquire waits while other grants hold the memory, until they
// are returned or ctx ends (then it fails at once); a request larger than the
// whole budget fails at once, since it could never be met.

#include <cstdint>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/mutex.h"

namespace lumivar {

// What decoding may hold at once in the whole process.
inline constexpr int64_t kDecodeBudgetBytes = int64_t{256} << 20;

class PixelBudget {
 public:
  explicit PixelBudget(int64_t bytes) : total_(bytes) {}
  PixelBudget(const PixelBudget&) = delete;
  PixelBudget& operator=(const PixelBudget&) = delete;

  // The one budget of the process (kDecodeBudgetBytes).
  static PixelBudget& process();

  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    ~Grant();

   private:
    friend class PixelBudget;
    Grant(PixelBudget* budget, int64_t bytes) : budget_(budget), bytes_(bytes) {}
    PixelBudget* budget_ = nullptr;
    int64_t bytes_ = 0;
  };

  struct Refused {
    std::string message;  // English, for the image error text
  };
  // A grant of bytes, or why there is none.
  std::variant<Grant, Refused> acquire(const ContextPtr& ctx, int64_t bytes);

  int64_t inUse() const;
  // Calls of acquire that are waiting for memory to be given back.
  int waiting() const;

 private:
  void release(int64_t bytes);

  const int64_t total_;
  mutable Mutex mu_;
  CondVar cv_;
  int64_t used_ GUARDED_BY(mu_) = 0;
  int waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace lumivar
