#pragma once
// Running work on the process's main thread, where AppKit must be used.
//
// postToMain hands a function to the main thread and returns at once; what
// one thread posts runs in the order posted, and before anything it asks
// onMainSync to run afterwards. Work that may take long (a dialog, a menu
// action that waits on a job) is posted, never run through onMainSync,
// whose 10 s bound would otherwise cut it short.
//
// onMainSync runs a function on the main thread through the runner that the
// menu bar installs while its run loop runs, and waits for it at most 10 s or
// until ctx ends. Without a runner (headless, before the menu bar runs, in
// tests) the function runs at once on the calling thread. Must not be called
// from the main thread while a runner is installed: it would wait the full
// 10 s.
//
// On time-out the function may still run later: it must own what it uses
// (capture by value or shared pointer), never the caller's stack.
//
// Thread safety: every function may be called from any thread.

#include <chrono>
#include <functional>

#include "base/context.h"

namespace lumivar {

inline constexpr std::chrono::seconds kMainThreadWait{10};

// Queues fn to run on the main thread and returns at once; false when it
// cannot queue (the run loop has ended), and fn then never runs.
using MainThreadRunner = std::function<bool(std::function<void()> fn)>;

// Installs the runner (the menu bar, once its run loop runs); an empty
// function removes it.
void setMainThreadRunner(MainThreadRunner runner);

// Queues fn for the main thread without waiting for it. False when there is
// no runner (headless, before the menu bar runs) or it refused: fn then
// never runs, and the caller decides whether the work still matters.
bool postToMain(std::function<void()> fn);

// True when fn ran to its end (on the main thread or, without a runner, here);
// false when it could not be queued, or the wait ended first.
bool onMainSync(const ContextPtr& ctx, const std::function<void()>& fn);

}  // namespace lumivar
