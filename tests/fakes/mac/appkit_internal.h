#pragma once
// What the AppKit fake's files share: the main thread and its run loop
// (appkit_app.cpp) and the status item's menu tree (appkit_menu.cpp).
//
// Thread safety: every function may be called from any thread.

#include <string>
#include <vector>

#include "objc_runtime.h"

namespace simappkit {

// The run loop's thread once NSApplication run started; before that, the
// process's first thread (the main thread of a Mac).
bool onMainThread();

// Called first by every AppKit method: a message from a thread other than the
// main one, after the run loop started, is recorded as off_main_thread.
void checkThread(SEL op);

// The status item or its menu tree changed; flushMenu (on the main thread, at
// the end of a unit of work) records the tree when it differs from the last
// record.
void markDirty();
void flushMenu();

// The item a click on path (titles from the top of the status item's menu)
// would reach. found is false for a missing, disabled or separator item, for
// one with a submenu, without target or action, or under a disabled item.
// item is retained for the caller.
struct ClickTarget {
  bool found = false;
  id item = nullptr;
  id target = nullptr;
  SEL action = nullptr;
};
ClickTarget clickTarget(const std::vector<std::string>& path);

}  // namespace simappkit
