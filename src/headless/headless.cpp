#include "headless/headless.h"

#include <unistd.h>

#include <cstdlib>

#include "base/fs_util.h"
#include "base/text.h"
#include "engine/plan.h"

namespace lumivar {

HeadlessUI::HeadlessUI(std::FILE* err) : err_(err) {}

void HeadlessUI::line(const std::string& text) {
  // One fwrite per line, so lines from different threads never mix.
  std::string s = text + "\n";
  std::fwrite(s.data(), 1, s.size(), err_);
  std::fflush(err_);
}

Answer HeadlessUI::AskLocal(const ContextPtr&, const ActionPlan& plan) {
  line("[ui] local approval: " + std::string(kindVerb(plan.Kind)) + " " + OneLine(plan.Label, 80));
  const char* v = std::getenv("LUMIVAR_TEST_LOCAL_ANSWER");
  // An unset variable becomes an empty string, which is denied like every value but the three
  // exact words.
  std::string answer = v ? v : "";
  if (answer == "allow") return AnswerOnce;
  if (answer == "always") return AnswerAlways;
  if (answer == "forever") return AnswerForever;
  return AnswerDeny;
}

void HeadlessUI::Notify(const std::string& title, const std::string& text) {
  line("[notify] " + title + " " + text);
}

std::string HeadlessUI::PickFolder(const ContextPtr&, std::chrono::milliseconds) {
  const char* v = std::getenv("LUMIVAR_TEST_FOLDER");
  if (!v || !*v) return "";
  return isFolder(v) ? v : "";
}

void HeadlessUI::RulesChanged() {
  std::function<std::vector<Rule>()> rules;
  {
    MutexLock g(mu_);
    rules = on_.Rules;
  }
  if (!rules) return;
  line("[ui] permanent rules: " + std::to_string(rules().size()));
}

void HeadlessUI::SetBusy(const std::string& text) {
  if (text.empty()) return;
  line("[ui] busy: " + OneLine(text, 80));
}

void HeadlessUI::SetConnected(bool connected) {
  bool report;
  {
    MutexLock g(mu_);
    report = !reported_ || connected != connected_;
    connected_ = connected;
    reported_ = true;
  }
  if (report) line(std::string("[ui] connected: ") + (connected ? "true" : "false"));
}

void HeadlessUI::Quit(int status) {
  MutexLock g(mu_);
  if (done_) return;
  done_ = status;
  quitCv_.notifyAll();
}

int HeadlessUI::waitForQuit() {
  MutexLock lk(mu_);
  while (!done_) quitCv_.wait(mu_);
  return *done_;
}

std::string HeadlessUI::Run() {
  int status = waitForQuit();
  // _Exit does not flush stdio buffers, so this must come first.
  std::fflush(nullptr);
  // Other threads may still be winding down; end without running destructors
  // under their feet.
  std::_Exit(status);
}

void HeadlessUI::SetHandlers(Handlers h) {
  MutexLock g(mu_);
  on_ = std::move(h);
}

}  // namespace lumivar
