#include "app/stop_signals.h"

#include <pthread.h>

namespace lumivar {

namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// thread_ is declared last, so the mutex and flags exist before loop uses them.
StopSignals::StopSignals() : early_(withCancel(background())), thread_([this] { loop(); }) {}

StopSignals::~StopSignals() {
  {
    MutexLock g(mu_);
    stopping_ = true;
  }
  wake();
  thread_.join();
}

void StopSignals::wake() { ::pthread_kill(thread_.native_handle(), SIGUSR1); }

void StopSignals::loop() {
  const sigset_t set = watchedSignals();
  while (true) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (sig != SIGUSR1) early_->cancel();
    MutexLock g(mu_);
    if (stopping_) return;
    if (sig != SIGUSR1) {
      signalled_ = true;
      handled_ = false;
    }
    // SIGUSR1 also comes from onStop when a signal arrived before the handler.
    if (signalled_ && !handled_ && handler_) {
      handled_ = true;
      handler_();
    }
  }
}

std::unique_ptr<StopSignals::Registration> StopSignals::onStop(std::function<void()> handler) {
  bool pending = false;
  {
    MutexLock g(mu_);
    handler_ = std::move(handler);
    pending = signalled_ && !handled_;
  }
  if (pending) wake();
  return std::make_unique<Registration>(this);
}

StopSignals::Registration::~Registration() {
  MutexLock g(owner_->mu_);
  owner_->handler_ = nullptr;
}

}  // namespace lumivar
