// NSApplication and the main thread's run loop, with NSObject's
// performSelectorOnMainThread:withObject:waitUntilDone:.
//
// run makes the calling thread the main thread and never returns: it records
// the menu as built so far, then loops: runs the queued selectors, each in an
// autorelease pool of its own, reads the new lines of the simulation folder's
// clicks file and sends the actions of the items they name, and sleeps on a
// condition variable that a new queued selector wakes. Each queued selector
// and each click is a unit of work, after which the menu is recorded when it
// changed.
//
// Work queued before run waits in the queue, as it does on a Mac before the
// application runs. The state lives for the whole process (exit() is called
// from inside the loop, while other threads may still queue work).

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "appkit_internal.h"
#include "objc_runtime.h"
#include "sim_core.h"

namespace simappkit {
namespace {

// The loop's longest sleep: the clicks file is read at least this often.
constexpr auto kIdleWait = std::chrono::milliseconds(50);

struct Work {
  id receiver = nullptr;  // retained until performed, with object
  SEL selector = nullptr;
  id object = nullptr;
  bool* done = nullptr;  // the waiting caller's flag, set under Loop::mu
};

struct Loop {
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable performed;
  std::deque<Work> queue;
  id app = nullptr;
  long activationPolicy = 0;
  std::atomic<bool> entered{false};  // run was called
  std::atomic<bool> started{false};  // and mainThread is set
  pthread_t mainThread{};            // written before started turns true
  // Main thread only.
  void* unitPool = nullptr;  // the pool of the unit of work in progress
  off_t clicksRead = 0;
};
Loop& loop() {
  static auto* l = new Loop;  // never freed: see above
  return *l;
}

void perform(id receiver, SEL selector, id object) {
  reinterpret_cast<void (*)(id, SEL, id)>(reinterpret_cast<IMP>(objc_msgSend))(receiver, selector,
                                                                               object);
}

// Runs fn as one unit of work of the main thread: in its own pool, then
// records the menu when fn changed it.
template <class F>
void unitOfWork(F fn) {
  Loop& l = loop();
  void* pool = objc_autoreleasePoolPush();
  l.unitPool = pool;
  fn();
  l.unitPool = nullptr;
  objc_autoreleasePoolPop(pool);
  flushMenu();
}

void runQueued() {
  Loop& l = loop();
  std::deque<Work> batch;
  {
    std::lock_guard<std::mutex> g(l.mu);
    batch.swap(l.queue);
  }
  // What the batch queues runs in the next pass, after the clicks.
  for (const Work& w : batch) {
    unitOfWork([&] {
      perform(w.receiver, w.selector, w.object);
      simobjc::release(w.receiver);
      simobjc::release(w.object);
    });
    if (w.done) {
      std::lock_guard<std::mutex> g(l.mu);
      *w.done = true;
      l.performed.notify_all();
    }
  }
}

void click(const std::string& line) {
  const auto path = simmac::parseStringList(line);
  if (!path) {
    simmac::recordCall(simmac::Record("click")
                           .addNull("path")
                           .add("handled", false)
                           .add("error", "not a JSON array of titles"));
    return;
  }
  bool handled = false;
  unitOfWork([&] {
    const ClickTarget t = clickTarget(*path);
    if (!t.found) return;
    perform(t.target, t.action, t.item);
    simobjc::release(t.item);
    handled = true;
  });
  // Last, so that a test that sees it finds the menu the click changed.
  simmac::recordCall(simmac::Record("click").add("path", *path).add("handled", handled));
}

// Reads the lines appended to the clicks file since the last call; a line
// not ended yet waits for its end.
void readClicks() {
  const std::string dir = simmac::simDir();
  if (dir.empty()) return;
  Loop& l = loop();
  const std::string file = dir + "/clicks";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return;
  if (st.st_size < l.clicksRead) l.clicksRead = 0;  // replaced by a shorter file
  if (st.st_size == l.clicksRead) return;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, l.clicksRead + static_cast<off_t>(text.size()))) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    l.clicksRead += static_cast<off_t>(end + 1 - at);
    if (line.find_first_not_of(" \t") != std::string::npos) click(line);
  }
}

[[noreturn]] void runLoop() {
  Loop& l = loop();
  for (;;) {
    runQueued();
    readClicks();
    flushMenu();  // what other threads changed, wrongly
    std::unique_lock<std::mutex> g(l.mu);
    l.wake.wait_for(g, kIdleWait, [&] { return !l.queue.empty(); });
  }
}

// NSObject
void performOnMain(id self, SEL op, SEL selector, id object, BOOL wait) {
  (void)op;  // from any thread: that is what it is for
  if (wait && onMainThread()) {
    perform(self, selector, object);
    return;
  }
  Loop& l = loop();
  bool done = false;
  std::unique_lock<std::mutex> g(l.mu);
  l.queue.push_back(
      Work{simobjc::retain(self), selector, simobjc::retain(object), wait ? &done : nullptr});
  l.wake.notify_all();
  if (wait) l.performed.wait(g, [&] { return done; });
}

// NSApplication
id sharedApplication(id cls, SEL op) {
  checkThread(op);
  Loop& l = loop();
  std::lock_guard<std::mutex> g(l.mu);
  if (!l.app) l.app = simobjc::send(cls, "new");  // never released
  return l.app;
}
BOOL setActivationPolicy(id, SEL op, long policy) {
  checkThread(op);
  Loop& l = loop();
  std::lock_guard<std::mutex> g(l.mu);
  l.activationPolicy = policy;
  return 1;
}
long activationPolicy(id, SEL op) {
  checkThread(op);
  Loop& l = loop();
  std::lock_guard<std::mutex> g(l.mu);
  return l.activationPolicy;
}
// A process that ends inside a unit of work (terminate:, or exit() from an
// action) ends the unit's pool, with every pool opened inside it, as if the
// unit had returned: the leaks line counts the pools the helper left open,
// not those the exit cut short. exit() destroys the exiting thread's
// thread_local objects first, in the reverse order of their construction,
// so this guard, made after the runtime's pools of the main thread, runs
// while those pools still exist.
struct EndUnitAtExit {
  ~EndUnitAtExit() {
    Loop& l = loop();
    if (l.unitPool) objc_autoreleasePoolPop(std::exchange(l.unitPool, nullptr));
  }
};

void appRun(id, SEL op) {
  Loop& l = loop();
  if (l.entered.exchange(true)) {  // a second run, from anywhere: the loop runs already
    checkThread(op);
    return;
  }
  l.mainThread = pthread_self();
  l.started = true;
  objc_autoreleasePoolPop(objc_autoreleasePoolPush());  // the runtime's pools of this thread
  static thread_local EndUnitAtExit endUnit;
  (void)endUnit;
  flushMenu();
  runLoop();
}
void appTerminate(id, SEL op, id /*sender*/) {
  checkThread(op);
  simmac::recordCall(simmac::Record("terminate"));
  std::exit(0);
}

struct Classes {
  Classes() {
    simobjc::addMethod(objc_getClass("NSObject"),
                       "performSelectorOnMainThread:withObject:waitUntilDone:",
                       reinterpret_cast<IMP>(performOnMain));
    Class app = simobjc::defineClass("NSApplication", "NSObject", sizeof(Class));
    simobjc::addClassMethod(app, "sharedApplication", reinterpret_cast<IMP>(sharedApplication));
    simobjc::addMethod(app, "setActivationPolicy:", reinterpret_cast<IMP>(setActivationPolicy));
    simobjc::addMethod(app, "activationPolicy", reinterpret_cast<IMP>(activationPolicy));
    simobjc::addMethod(app, "run", reinterpret_cast<IMP>(appRun));
    simobjc::addMethod(app, "terminate:", reinterpret_cast<IMP>(appTerminate));
  }
} classes;

}  // namespace

bool onMainThread() {
  Loop& l = loop();
  if (l.started) return pthread_equal(l.mainThread, pthread_self()) != 0;
  return ::gettid() == ::getpid();
}

void checkThread(SEL op) {
  if (!loop().started || onMainThread()) return;
  simmac::recordCall(simmac::Record("off_main_thread").add("selector", sel_getName(op)));
}

}  // namespace simappkit
