#include "install/uninstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/log.h"
#include "base/path_text.h"
#include "base/process.h"
#include "engine/http_client.h"
#include "install/launch_agent.h"
#include "install/system_tools.h"
#include "pairing/profile_store.h"
#include "platform/locations.h"

namespace lumivar {

namespace {

namespace fs = std::filesystem;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether path is gone afterwards (a missing one counts as removed).
bool removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec && !exists(path);
}

}  // namespace

void revokeToken(const ContextPtr& ctx, const std::string& origin, const std::string& token) {
  HttpRequest req;
  req.method = "POST";
  req.url = resolveURL(origin, "device/revoke");
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  req.body = "{}";
  req.maxBody = 64 << 10;
  req.limit = kRevokeLimit;
  HttpClient client;
  (void)client.send(withTimeout(ctx, kRevokeLimit), req);
}

void Uninstall(const ContextPtr& ctx, const Installation& at, const std::string& origin,
               const UninstallDialogs& dialogs) {
  const std::string bundle = installedBundle(at);
  const std::string plist = agentPlist(at.home);
  const std::string& data = at.dataDirectory;
  if (!exists(bundle) && !exists(plist) && !exists(data)) {
    dialogs.message("这台 Mac 上没有安装 Lumivar 助手。", false);
    return;
  }
  if (!dialogs.confirm(
          "卸载 Lumivar 助手？\n卸载后 Korvel 将不能再操作这台 Mac，登录时也不会再自动连接。",
          "卸载", "取消")) {
    return;
  }
  // Before the profile goes with the data directory.
  if (const std::string token = ProfileStore(joinPath(data, "pairing-v12.json"), origin).Load();
      !token.empty()) {
    revokeToken(ctx, origin, token);
  }
  stopInstalledHelper(ctx, at);
  bool removed = ::unlink(plist.c_str()) == 0 || errno == ENOENT;
  removed = removeTree(bundle) && removed;
  removed = removeTree(data) && removed;
  for (const char* service : {"ScreenCapture", "Accessibility"}) {
    (void)runWithTimeout(
        ctx,
        ProcessOptions{.path = platformPath(kTccutilPath), .args = {"reset", service, AgentLabel}},
        kTccutilLimit);
  }
  if (!removed) {
    dialogs.message("有些文件未能删除。请重启 Mac 后再运行一次卸载程序。", true);
    return;
  }
  dialogs.message("Lumivar 助手已卸载。", false);
  dialogs.openURL(origin + "#helper-uninstalled");
}

}  // namespace lumivar
