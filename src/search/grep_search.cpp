/*
 * Searches a folder in two passes and gives the matching files in path order. searchWhileWalking
 * lets the walk's threads search files as they find them until a time or output bound is passed,
 * after which files are just listed as kUnsearched. searchInOrder then goes through the sorted
 * list, takes the outcomes already there, has searchBatch make the others, and stops at the bounds
 * Found::add keeps. A file's value links it to its outcome, and the second pass moves outcomes
 * out, so a Candidates serves for one call.
 */
#include "search/grep_search.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include "base/errors.h"
#include "base/fd.h"
#include "base/joining_thread.h"
#include "base/mutex.h"
#include "base/path_text.h"
#include "search/grep_match.h"

namespace lumivar::grep_detail {

namespace {

// Searches the files on this thread and one more, into outcomes (in file
// order), and returns where it stopped: early once the output lines made pass
// `budget` bytes, so that a batch of files with huge output is not held in
// memory at once. Every file before the returned index has its outcome.
size_t searchBatch(const ContextPtr& ctx, const std::vector<FoundFile*>& files, size_t budget,
                   const GrepQuery& q, std::array<ReadBuffer, 2>& bufs,
                   std::vector<Outcome>& outcomes) {
  const size_t to = files.size();
  outcomes.assign(to, Outcome{});
  std::atomic<size_t> next{0};
  std::atomic<size_t> produced{0};
  std::atomic<bool> failed{false};
  auto work = [&](ReadBuffer& buf, std::exception_ptr& err) {
    try {
      // Checked before an index is taken, never after: a taken file is finished unless it throws,
      // so no gap is left below the returned index. As produced starts at 0, at least one file is
      // searched whatever the budget, which keeps searchInOrder moving.
      while (!failed && !ctx->done() && produced <= budget) {
        const size_t i = next++;
        if (i >= to) return;
        Outcome& o = outcomes[i];
        o = searchOne(ctx, *files[i], q, buf);
        size_t bytes = 0;
        for (const std::string& l : o.lines) bytes += l.size() + 1;
        produced += bytes;
      }
    } catch (...) {
      // An exception leaving the helper's thread would end the process, so it is kept here and
      // rethrown by the caller's thread; failed stops the other worker after its current file.
      err = std::current_exception();
      failed = true;
    }
  };
  std::exception_ptr failure;
  std::exception_ptr helperFailure;
  if (to > 1) {
    // The helper's scope ends before the failures and outcomes are read, as they may be read only
    // once its thread is joined.
    JoiningThread helper([&] { work(bufs[1], helperFailure); });
    work(bufs[0], failure);
  } else {
    work(bufs[0], failure);
  }
  if (failure) std::rethrow_exception(failure);
  if (helperFailure) std::rethrow_exception(helperFailure);
  if (ctx->done()) throw Cancelled();
  // A worker that finds no file left has still raised next: 10 files searched by two workers can
  // leave it at 12.
  return std::min(next.load(), to);
}

constexpr size_t kBatch = 256;

// Output held from the search while walking before it leaves the rest to
// the search in path order, which stops at the output bound: past this, the
// walk only lists.
constexpr size_t kHeldOutputBytes = kGrepMaxOutputBytes + 65536;

// Lower-case keys are made once per file, not in every comparison. Paths differing only in case
// keep their given order, and each file carries its value along, so its link to an outcome
// survives the sort.
void sortByPath(std::vector<FoundFile>& files) {
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) keyed.emplace_back(lowerCase(files[i].path), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FoundFile> sorted;
  sorted.reserve(files.size());
  for (const auto& [key, i] : keyed) sorted.push_back(std::move(files[i]));
  files = std::move(sorted);
}

}  // namespace

bool passesFilters(const FoundFile& f, const GrepQuery& q, const std::string& searchDir) {
  if (q.extensions && !hasExtension(f.name, *q.extensions)) return false;
  return !q.glob || RE2::FullMatch(q.globOnPath ? relative(searchDir, f.path) : f.name, *q.glob);
}

bool Found::add(FoundFile&& f, std::vector<std::string>&& out) {
  matching.push_back(std::move(f));
  for (std::string& l : out) {
    total += l.size() + 1;
    lines.push_back(std::move(l));
  }
  // The file that crosses a bound is kept whole: at a total of 399990, a line of 20 bytes gives
  // 400011, is stored, and ends the search.
  if (total > kGrepMaxOutputBytes || matching.size() >= kGrepMaxFiles) {
    limited = true;
    return false;
  }
  return true;
}

Candidates searchWhileWalking(const ContextPtr& ctx, const std::string& dir, const GrepQuery& q) {
  std::vector<ReadBuffer> bufs(walkThreads());
  // What the walk's threads hand in.
  struct Collected {
    Mutex mu;
    Candidates c GUARDED_BY(mu);
    size_t held GUARDED_BY(mu) = 0;
  } got;
  // Goes from true to false and never back. It guards no other data, so relaxed loads do: a thread
  // that sees the change late just searches one more file.
  std::atomic<bool> searching{true};
  const bool listOnly = q.mode == GrepMode::filesWithMatches;
  const auto searchUntil = std::chrono::steady_clock::now() + q.walkSearchTime;
  auto visit = [&](unsigned worker, int dirfd, FoundFile& f) {
    if (ctx->done()) throw Cancelled();
    if (!passesFilters(f, q, dir)) return false;
    if (searching.load(std::memory_order_relaxed) &&
        std::chrono::steady_clock::now() > searchUntil) {
      searching = false;
    }
    if (!searching.load(std::memory_order_relaxed)) {
      // Kept without knowing whether it matches; searchInOrder finds out.
      f.value = kUnsearched;
      return true;
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    const UniqueFd fd(::openat(dirfd, f.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return false;
    Outcome o;
    if (listOnly) {
      o.matched = fileMatches(ctx, fd.get(), f, q, bufs[worker]);
    } else {
      const std::optional<std::string_view> bytes = readOpen(fd.get(), std::nullopt, bufs[worker]);
      if (!bytes) return false;
      std::string decoded;
      const std::optional<std::string_view> text = textOf(*bytes, q, decoded);
      if (!text) return false;
      o.matched = searchFile(ctx, f.path, *text, q, o.lines);
    }
    if (!o.matched) return false;
    size_t bytesOut = 0;
    for (const std::string& l : o.lines) bytesOut += l.size() + 1;
    // Taken after the search, so that threads wait for each other only while storing. The index
    // and the push_back need the same lock: the third outcome stored gets value 2.
    MutexLock lock(got.mu);
    got.held += bytesOut;
    f.value = got.c.outcomes.size();
    got.c.outcomes.push_back(std::move(o));
    if (got.held > kHeldOutputBytes || got.c.outcomes.size() > kGrepMaxFiles) searching = false;
    return true;
  };
  const WalkOptions options{
      .includeSkipped = lowerCase(dir).find("node_modules") != std::string::npos,
      .includeLibrary = dir.find("/Library") != std::string::npos,
      .limits = q.walkLimits};
  WalkResult walked = walk(ctx, dir, options, visit);
  MutexLock lock(got.mu);  // the walk's threads are done: only for the analysis
  Candidates c = std::move(got.c);
  c.files = std::move(walked.files);
  c.limited = walked.limited;
  sortByPath(c.files);
  return c;
}

Found searchInOrder(const ContextPtr& ctx, Candidates& c, const GrepQuery& q) {
  Found found;
  std::array<ReadBuffer, 2> bufs;
  std::vector<Outcome> searched;
  std::vector<FoundFile*> todo;
  const size_t n = c.files.size();
  for (size_t i = 0; i < n;) {
    if (ctx->done()) throw Cancelled();
    const size_t to = std::min(n, i + kBatch);
    todo.clear();
    for (size_t j = i; j < to; ++j) {
      if (c.files[j].value == kUnsearched) todo.push_back(&c.files[j]);
    }
    // The subtraction cannot wrap: once the total passes the bound, add returns false and this
    // function has returned.
    const size_t done =
        todo.empty() ? 0
                     : searchBatch(ctx, todo, kGrepMaxOutputBytes - found.total, q, bufs, searched);
    size_t k = 0;  // next outcome in searched
    for (; i < to; ++i) {
      FoundFile& f = c.files[i];
      Outcome* o = nullptr;
      if (f.value != kUnsearched) {
        o = &c.outcomes[f.value];
      } else if (k < done) {
        o = &searched[k++];
      } else {
        break;  // the batch stopped early; search on from here
      }
      // Moves the file and its lines out of c. Since i never goes back, a batch begun after an
      // early stop does not meet a moved file again.
      if (o->matched && !found.add(std::move(f), std::move(o->lines))) return found;
    }
  }
  return found;
}

}  // namespace lumivar::grep_detail
