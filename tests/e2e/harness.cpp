#include "tests/e2e/harness.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

namespace lumivar::e2e {

namespace fs = std::filesystem;

namespace {

// Merges the test runner's environment with extra through a map, so each name appears once: an
// inherited SHELL=/bin/sh and an extra SHELL=/bin/bash give just SHELL=/bin/bash.
std::vector<std::string> baseEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    // Dropped before extra is added, so the runner's own switches do not leak into a test while
    // those the test sets survive.
    if (name.starts_with("LUMIVAR_")) continue;
    env[name] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Helper::Helper(LocalService* service, const TempDir& tmp, HelperOptions o) {
  dataDir_ = o.defaultDataDir    ? tmp.path() / "Library" / "Application Support" / "Lumivar"
             : o.dataDir.empty() ? tmp.path() / "data"
                                 : o.dataDir;
  std::map<std::string, std::string> env = {
      {"LUMIVAR_HEADLESS", "1"},
      {"TMPDIR", (o.tmpDir.empty() ? tmp.path() : o.tmpDir).string()},
      {"HOME", tmp.path().string()},
  };
  if (!o.defaultDataDir) env["LUMIVAR_DATA_DIR"] = dataDir_.string();
  for (auto& [k, v] : o.env) env[k] = v;
  ProcessOptions p;
  p.path = o.binary.empty() ? std::string(LUMIVAR_HELPER_BIN) : o.binary.string();
  p.args = o.args.empty() && service
               ? std::vector<std::string>{"--pair-local", std::to_string(service->port())}
               : o.args;
  p.env = baseEnv(env);
  if (o.stdinOpen) {
    p.stdinPipe = true;
  } else {
    p.stdinData = o.stdinText ? *o.stdinText : (service ? service->code() + "\n" : "");
  }
  p.onStdout = [this](std::string_view s) {
    std::lock_guard<std::mutex> g(mu_);
    out_.append(s);
  };
  p.onStderr = [this](std::string_view s) {
    std::lock_guard<std::mutex> g(mu_);
    err_.append(s);
  };
  auto started = Process::start(std::move(p));
  if (!started.ok()) throw std::runtime_error("cannot start the helper: " + started.error().text);
  process_.emplace(std::move(started).value());
}

Helper::~Helper() {
  if (process_ && !exit_) {
    process_->signalGroup(SIGTERM);
    if (!waitExit(kWait)) process_->kill();
  }
}

std::optional<ExitStatus> Helper::waitExit(std::chrono::milliseconds timeout) {
  // A stored status is returned without touching the process again. A timeout stores nothing, so a
  // later call waits anew.
  if (exit_) return exit_;
  exit_ = process_->wait(withTimeout(background(), timeout));
  return exit_;
}

void Helper::signal(int sig) { process_->signalGroup(sig); }

std::string Helper::stderrText() const {
  std::lock_guard<std::mutex> g(mu_);
  return err_;
}

std::string Helper::stdoutText() const {
  std::lock_guard<std::mutex> g(mu_);
  return out_;
}

std::string Helper::logText() const { return testutil::readAll(dataDir_ / "logs" / "helper.log"); }

bool Helper::waitStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (stderrText().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, so text that arrived during the final sleep counts and a zero timeout still
  // checks once.
  return stderrText().find(text) != std::string::npos;
}

std::string helperBinary() { return LUMIVAR_HELPER_BIN; }

Finished runHelper(const std::vector<std::string>& args, const std::string& stdinText,
                   const std::map<std::string, std::string>& env) {
  ProcessOptions p;
  p.path = LUMIVAR_HELPER_BIN;
  p.args = args;
  p.env = baseEnv(env);
  p.stdinData = stdinText;
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  p.onStdout = [out](std::string_view s) { out->append(s); };
  p.onStderr = [err](std::string_view s) { err->append(s); };
  auto started = Process::start(std::move(p));
  if (!started.ok()) throw std::runtime_error("cannot start the helper: " + started.error().text);
  Process& proc = *started;
  auto status = proc.wait(withTimeout(background(), kWait));
  if (!status) throw std::runtime_error("the helper did not end");
  return Finished{*status, *out, *err};
}

LocalServiceOptions quickTakes() {
  LocalServiceOptions o;
  o.takeHold = std::chrono::milliseconds(300);
  return o;
}

json::Value job(const std::string& tool, json::Object args, const std::string& scope,
                json::Object extra) {
  // The extra keys go in first, so the four set below win over any of the same name.
  json::Object o = std::move(extra);
  o["tool"] = tool;
  o["scope"] = scope;
  o["turn"] = "t1";
  o["arguments"] = json::Value(std::move(args));
  return json::Value(std::move(o));
}

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  // A value that is not a string is treated like an absent key.
  return m && m->asString() ? *m->asString() : "";
}

}  // namespace lumivar::e2e
