#pragma once
// A student's Mac for the starts that install, pair and hand over to the
// launch agent: the sim flavour's application bundle copied into a
// "Downloads" folder under a temporary HOME, LUMIVAR_DATA_DIR unset (so the
// data directory is the default under HOME), the local service as
// LUMIVAR_SIM_ORIGIN, and the simulated launchd, whose agents the SimDir
// boots out when the test ends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "fakes/sim_dir.h"
#include "install/launch_agent.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/sim/sim_run.h"

namespace lumivar::e2e {

namespace fs = std::filesystem;
using testutil::SimDir;

// The arguments of every osascript start after its script lines: the texts
// the dialogs and notifications showed.
inline std::vector<std::string> shownTexts(const SimDir& sim) {
  std::vector<std::string> out;
  for (const auto& c : sim.calls("exec")) {
    const json::Value* args = c.find("args");
    if (!args || !args->asArray()) continue;
    for (const auto& a : *args->asArray()) {
      if (a.asString()) out.push_back(*a.asString());
    }
  }
  return out;
}

inline long longOf(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->asNumber() ? std::stol(m->asNumber()->text) : -1;
}

inline std::vector<std::string> stringsOf(const json::Value& v, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* m = v.find(key);
  if (!m || !m->asArray()) return out;
  for (const auto& s : *m->asArray()) out.push_back(s.asString() ? *s.asString() : "");
  return out;
}

// A process's start, in clock ticks since boot (field 22 of /proc/PID/stat).
inline long long startTicks(pid_t pid) {
  const std::string stat = testutil::readAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream rest(stat.substr(paren + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return std::stoll(field);
  }
  return -1;
}

// The process exists and has not ended (a zombie has).
inline bool running(pid_t pid) {
  std::error_code ec;
  const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!fs::exists(stat, ec)) return false;
  const std::string text = testutil::readAll(stat);
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// A variable in a live process's environment, nullopt when it has none.
inline std::optional<std::string> environmentOf(pid_t pid, const std::string& name) {
  const std::string env = testutil::readAll("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < env.size();) {
    const size_t end = env.find('\0', at);
    const std::string entry = env.substr(at, end == std::string::npos ? end : end - at);
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

class StudentMac {
 public:
  // downloads: the folder under HOME the bundle was downloaded into.
  explicit StudentMac(LocalServiceOptions options = quickTakes(),
                      std::string downloads = "Downloads")
      : service_(options), downloads_(std::move(downloads)) {
    service_.start();
    fs::create_directories(download().parent_path());
    fs::copy(LUMIVAR_SIM_BUNDLE, download(), fs::copy_options::recursive);
  }

  // config.json: the members given, and a browser that brings a fresh code
  // of the service back (after the favicon request a browser also makes).
  void configure(const std::string& membersJSON = "{}", bool browser = true) {
    json::Value members = json::tryParse(membersJSON).value_or(json::Value::object());
    if (browser) {
      members.set("browser",
                  json::Value::record({{"code", service_.browserCode()},
                                       {"requests", json::Value(json::Array{json::Value(
                                                        "GET /favicon.ico HTTP/1.1\r\n\r\n")})}}));
    }
    sim_.configure(json::marshal(members));
  }

  // Starts the helper (by default the downloaded copy, with no argument, as
  // a double click does) as the student's own process. Helpers started
  // earlier go on running.
  Helper& start(std::vector<std::string> args = {}, fs::path binary = {},
                std::map<std::string, std::string> env = {}) {
    env["LUMIVAR_SIM_DIR"] = sim_.path().string();
    env["LUMIVAR_SIM_ORIGIN"] = service_.origin();
    // No service for the harness: its defaults are those of local test mode.
    return helpers_.emplace_back(
        nullptr, home_,
        HelperOptions{.args = std::move(args),
                      .stdinText = "",
                      .env = std::move(env),
                      .binary = binary.empty() ? downloadedExecutable() : binary,
                      .defaultDataDir = true});
  }

  // The browsers that open played end by themselves soon after their
  // answers: they are waited for, so that none outlives the test.
  // What the agent's copies wrote must hold no sanitizer report, also from
  // those the test leaves to the boot-out here.
  ~StudentMac() {
    sim_.endLaunchAgents();
    const std::string out = agentOutput();
    for (const char* report : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(out.find(report), std::string::npos) << out;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (const auto& o : sim_.calls("open")) {
      const pid_t pid = static_cast<pid_t>(longOf(o, "pid"));
      if (str(o, "url").empty() || pid <= 0) continue;
      while (running(pid) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  StudentMac(const StudentMac&) = delete;
  StudentMac& operator=(const StudentMac&) = delete;

  // A first start from the download, to its end: installed, paired, the
  // agent's copy connected. The pid of that copy. members: config.json's
  // other members.
  pid_t installAndPair(const std::string& members = "{}") {
    configure(members);
    auto exit = start().waitExit();
    if (!exit || !exit->success()) {
      ADD_FAILURE() << "the first start: " << (exit ? exit->describe() : "still running") << "\n"
                    << log();
      return 0;
    }
    return waitAgentConnected(1);
  }

  // Waits for the agent's nth start and for that copy's first take; its pid.
  pid_t waitAgentConnected(size_t nth) {
    if (!waitLaunchd("start", nth)) {
      ADD_FAILURE() << "no start " << nth << " of the agent\n" << agentOutput();
      return 0;
    }
    const pid_t pid = static_cast<pid_t>(longOf(launchd("start")[nth - 1], "pid"));
    const size_t takes = service_.received("device/take").size();
    if (!service_.waitReceived("device/take", takes + 1, kWait)) {
      ADD_FAILURE() << "the agent's copy did not connect\n" << agentOutput();
    }
    return pid;
  }

  // Waits until the newest menu record says the helper is connected.
  bool waitConnectedMenu() const {
    const auto end = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      const auto menus = sim_.calls("menu");
      if (!menus.empty() && statusLine(menus.back()) == "Lumivar 助手：已连接") return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Clicks a menu item by its titles and waits until the run loop took the
  // click; then the clicks file goes, so that a later copy of the helper
  // (which reads the file from its start) does not click again. Whether the
  // item handled it.
  bool click(const std::vector<std::string>& path) {
    json::Array titles(path.begin(), path.end());
    const std::string want = json::marshal(json::Value(titles));
    std::ofstream(sim_.path() / "clicks", std::ios::app) << want << "\n";
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& c : sim_.calls("click")) {
        const json::Value* p = c.find("path");
        if (!p || json::marshal(*p) != want) continue;
        fs::remove(sim_.path() / "clicks");
        return flag(&c, "handled");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The simulated launchd's records of the helper's agent for event.
  std::vector<json::Value> launchd(std::string_view event) const {
    std::vector<json::Value> out;
    for (auto& r : sim_.calls("launchd")) {
      if (str(r, "event") == event && str(r, "label") == AgentLabel) out.push_back(std::move(r));
    }
    return out;
  }
  bool waitLaunchd(std::string_view event, size_t n) const {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (launchd(event).size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The simulated launchctl run as the test, for print and bootout.
  RunOutput launchctl(std::vector<std::string> args) const {
    return runWithTimeout(background(),
                          ProcessOptions{.path = std::string(LUMIVAR_SIM_ROOT) + "/bin/launchctl",
                                         .args = std::move(args)},
                          std::chrono::seconds(30));
  }
  std::string target() const { return "gui/" + std::to_string(::getuid()) + "/" + AgentLabel; }
  // What the agent's supervisor and program wrote.
  std::string agentOutput() const {
    std::error_code ec;
    const fs::path out = sim_.path() / "launchd" / (std::string(AgentLabel) + ".out");
    return fs::exists(out, ec) ? testutil::readAll(out) : "";
  }

  fs::path home() const { return home_.path(); }
  fs::path download() const { return home() / downloads_ / "Lumivar Helper.app"; }
  fs::path downloadedExecutable() const { return download() / "Contents/MacOS/lumivar-helper"; }
  fs::path installed() const { return home() / "Applications" / "Lumivar Helper.app"; }
  fs::path installedExecutable() const { return installed() / "Contents/MacOS/lumivar-helper"; }
  fs::path dataDir() const { return home() / "Library/Application Support/Lumivar"; }
  fs::path profile() const { return dataDir() / "pairing-v12.json"; }
  fs::path agentPlist() const {
    return home() / "Library/LaunchAgents" / (std::string(AgentLabel) + ".plist");
  }
  std::string log() const {
    std::error_code ec;
    const fs::path log = dataDir() / "logs" / "helper.log";
    return fs::exists(log, ec) ? testutil::readAll(log) : "";
  }

  LocalService& service() { return service_; }
  SimDir& sim() { return sim_; }
  Helper& helper() { return helpers_.back(); }

 private:
  LocalService service_;
  std::string downloads_;
  TempDir home_;
  SimDir sim_;  // after home_: its agents end before HOME goes
  std::list<Helper> helpers_;
};

}  // namespace lumivar::e2e
