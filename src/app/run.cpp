#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/agent_parts.h"
#include "app/run_choices.h"
#include "app/startup.h"
#include "app/stop_signals.h"
#include "base/build_info.h"
#include "base/log.h"
#include "base/stale_temps.h"
#include "dialogs/dialogs.h"
#include "engine/agent.h"
#include "install/bundle.h"
#include "install/launch_agent.h"
#include "menubar/menu_bar.h"
#include "pairing/code_reader.h"
#include "pairing/pair.h"
#include "pairing/profile_store.h"

namespace lumivar {

namespace {

constexpr const char* kPairingLostNotice =
    "这台 Mac 与 Lumivar 的连接已失效。\n请登录 Lumivar 网页，再打开一次 Lumivar Helper 重新连接。";

std::string hostOf(const std::string& origin) {
  std::string rest =
      origin.substr(origin.find("://") == std::string::npos ? 0 : origin.find("://") + 3);
  return rest.substr(0, rest.find('/'));
}

// The data directory's own files (rules, profile, settings) and the settings
// file's folder, where it lies elsewhere.
void removeLeftTemporaries(const std::string& settingsPath,
                           std::chrono::system_clock::time_point started) {
  int removed = removeStaleTemporaries(DataDirectory(), started);
  if (const size_t slash = settingsPath.find_last_of('/'); slash != std::string::npos) {
    const std::string folder = slash == 0 ? "/" : settingsPath.substr(0, slash);
    if (folder != DataDirectory()) removed += removeStaleTemporaries(folder, started);
  }
  if (removed > 0) logf("stale temporary files removed from the data directory: %d", removed);
}

}  // namespace

int startLocalTest(const std::string& portText, StopSignals& signals) {
  const ContextPtr& early = signals.early();
  std::optional<long> port = leadingInteger(portText);
  if (!port || *port < 1024 || *port > 65535) return 0;
  prepareDataDirectory();
  const RunChoices choices =
      localTestChoices(std::getenv("LUMIVAR_HEADLESS"), std::getenv("LUMIVAR_TEST_GITHUB"));
  std::string code = readPairingCode(early, STDIN_FILENO);
  if (early->done()) return 0;
  if (!validToken(code)) {
    std::fputs("pair failed: invalid code\n", stderr);
    return 0;
  }
  std::string origin = "http://127.0.0.1:" + std::to_string(*port) + "/";
  auto paired = Pair(early, origin, code);
  if (early->done()) return 0;
  if (!paired.ok()) {
    std::fprintf(stderr, "pair failed: %s\n", paired.error().c_str());
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::string lockPath = dir + "/lumivar-helper-test-" + std::to_string(*port) + ".lock";
  const char* settings = std::getenv("LUMIVAR_TEST_SETTINGS");
  return runSingle(origin, paired->token, nullptr, settings ? settings : "", lockPath, false,
                   choices, signals);
}

int runSingle(const std::string& origin, const std::string& token, const ProfileStore* store,
              const std::string& settingsPath, const std::string& lockPath, bool studentMode,
              const RunChoices& choices, StopSignals& signals) {
  auto lock = acquireLock(lockPath, std::chrono::seconds(6), signals.early());
  if (signals.early()->done()) return 0;
  if (!lock.ok()) {
    if (lock.error().kind == LockRefusal::held) {
      logf("another helper is already running");
    } else {
      // Not another helper: something in the lock's place that the user
      // must remove, so say what and where, also where the log is off.
      const std::string text = "cannot use the lock file " + lockPath + ": " + lock.error().reason;
      logf("%s; not starting", text);
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    return 0;
  }
  // Holding the lock, no other helper of this data directory runs: every
  // temporary file of ours written before now was left by a killed one.
  const auto started = std::chrono::system_clock::now();
  removeLeftTemporaries(settingsPath, started);
  std::shared_ptr<Settings> settings = LoadSettings(settingsPath);
  const std::shared_ptr<AppUI> ui = makeAppUI(choices, settings, serviceOrigin());

  AgentParts parts = buildAgent(origin, token, settings, ui, DataDirectory(), choices);
  std::shared_ptr<Agent> agent = parts.agent;
  // Old checkpoints are pruned once at start, on the store's own thread.
  if (parts.checkpoints) {
    parts.checkpoints->StartPrune("");
    parts.checkpoints->StartSweep(started);
  }
  // Before the first job: an install stages its folder where this looks.
  parts.plugins->recoverFolders();

  // The job loop's end is awaited by a shutdown that comes from elsewhere, so
  // that jobs wind down and the log is complete before the process ends.
  Signal loopDone;
  std::atomic<std::thread::id> loopThread{};
  // Run once; later calls return at once rather than wait for the first,
  // because the first may be waiting for the loop that makes a later call.
  std::atomic<bool> shuttingDown{false};
  auto shutdown = [&](int code) {
    if (shuttingDown.exchange(true)) return;
    agent->Stop();
    parts.shell->StopBackground();
    parts.loginEnv->Stop();  // a capture in progress, with what its start-up files started
    if (std::this_thread::get_id() != loopThread.load()) {
      loopDone.waitUntil(background(), Clock::now() + kShutdownWait + std::chrono::seconds(2));
    }
    ui->Quit(code);
  };

  Handlers h;
  h.Stop = [&] { agent->CancelAll(); };
  h.Quit = [&] { shutdown(0); };
  // Set before the revoke, whose effect the job loop may meet first as a
  // lost pairing: the student asked for this, so no notice follows it.
  std::atomic<bool> unpairing{false};
  h.Unpair = [&] {
    unpairing = true;
    agent->Revoke();
    if (store) store->Delete();
    shutdown(0);
  };
  h.Restart = [&] {
    if (runByLaunchAgent()) {
      shutdown(75);
      return;
    }
    relaunchSelf();
    shutdown(0);
  };
  h.FolderChanged = [files = parts.files] { files->ResetWorkingDirectories(); };
  h.Rules = [rules = parts.rules] { return rules->List(); };
  h.RemoveRule = [rules = parts.rules](const std::string& key) { return rules->Remove(key); };
  ui->SetHandlers(std::move(h));
  agent->Stopped = [&](const std::string& reason) {
    if (reason == "auth" && studentMode && !unpairing) {
      if (store) store->Delete();
      showMessage(kPairingLostNotice, false);
    }
    shutdown(0);
  };
  if (studentMode && settings->ProjectFolder().empty()) {
    ui->Notify("Lumivar 助手", "已连接。点菜单栏的 Lumivar 图标可以选择项目文件夹和本机权限上限。");
  }

  logf("connected helper running (%s)", hostOf(origin));
  // From here on a stop signal (also one that came during the start-up) ends
  // the run like the menu's Quit.
  const auto onStop = signals.onStop([&] { shutdown(0); });
  std::thread loop([&] {
    loopThread = std::this_thread::get_id();
    agent->Run();
    loopDone.fire();
  });

  std::string failure = ui->Run();
  logf("menu bar unavailable: %s", failure);
  std::fprintf(stderr, "Lumivar 助手无法显示菜单栏图标：%s\n", failure.c_str());
  showMessage("Lumivar 助手无法显示菜单栏图标：" + failure, true);
  agent->Stop();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  loop.join();
  setActiveMenuBar(nullptr);
  return 0;
}

}  // namespace lumivar
