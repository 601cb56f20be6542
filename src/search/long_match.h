#pragma once
// One RE2 search over more text than a piece, which grep cannot split
// because the expression has no bound on its match length.
//
// RE2 cannot be interrupted, so such a search runs on a worker thread that
// the caller waits for with its context. When the context ends first the
// caller raises Cancelled at once and the worker finishes on its own, holding
// a shared copy of the text and the expression. At most kLongMatchWorkers
// workers run at a time in the process (a new search waits for a free one,
// cancellably). Finished workers are joined by the next search; any still
// running at exit end with the process, as they own nothing but memory.
//
// A LongMatcher belongs to one search of one text, on one thread.

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"

namespace lumivar {

inline constexpr size_t kLongMatchWorkers = 4;

class LongMatcher {
 public:
  // whole: the text every later search lies in; it must outlive the matcher.
  LongMatcher(ContextPtr ctx, std::string_view whole);

  // re.Match(text, from, to, UNANCHORED, m, m ? 1 : 0) with text a view
  // inside whole; *m points into text. Raises Cancelled when ctx ends first.
  bool match(const std::shared_ptr<const RE2>& re, std::string_view text, size_t from, size_t to,
             re2::StringPiece* m);

 private:
  ContextPtr ctx_;
  std::string_view whole_;
  // Made on the first search: what an abandoned worker may still read.
  std::shared_ptr<const std::string> copy_;
};

}  // namespace lumivar
