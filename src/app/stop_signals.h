#pragma once
// The stop signals (SIGTERM, SIGINT, SIGHUP) of the whole process life.
//
// main blocks them (and SIGUSR1, the watcher's own wake-up) before any thread
// starts; StopSignals then takes them on a thread of its own with sigwait.
// The first stop signal cancels early(), the context every wait of the
// start-up uses (the pairing code, the pairing request, the lock wait), and
// runs the handler installed by the connected run, if any, on the watcher
// thread. A handler installed after a signal came runs at once, on the
// watcher thread too. Later signals run the handler again (it must be
// idempotent). Destruction joins the thread, after a running handler returns.

#include <signal.h>

#include <functional>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"

namespace lumivar {

// Blocks the stop signals and SIGUSR1 in the calling thread; called first in
// main, so that every thread inherits the mask.
void blockStopSignals();

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Cancelled by the first stop signal.
  const ContextPtr& early() const { return early_; }

  // Installs onStop until the returned object goes away; its destructor waits
  // for a running call. One handler at a time.
  class Registration {
   public:
    explicit Registration(StopSignals* owner) : owner_(owner) {}
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    StopSignals* owner_;
  };
  std::unique_ptr<Registration> onStop(std::function<void()> handler);

 private:
  void loop();
  void wake();

  ContextPtr early_;
  Mutex mu_;  // held while the handler runs
  std::function<void()> handler_ GUARDED_BY(mu_);
  bool signalled_ GUARDED_BY(mu_) = false;
  bool handled_ GUARDED_BY(mu_) = false;  // the handler ran since the last signal
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace lumivar
