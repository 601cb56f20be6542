#include "app/startup.h"
#include "base/build_info.h"
#include "base/log.h"
#include "install/install.h"
#include "install/launch_agent.h"
#include "pairing/browser_pairing.h"
#include "pairing/pair.h"
#include "pairing/profile_store.h"

namespace lumivar {

std::optional<std::string> studentToken(const ContextPtr& ctx, bool allowInstall,
                                        const ProfileStore& store, const Installation& at,
                                        const StudentDialogs& dialogs, Duration pairingWait) {
  if (!allowInstall) {
    // The launch agent restarts a helper that exits non-zero: without a
    // pairing there is nothing to reconnect, so end quietly with 0.
    std::string token = store.Load();
    if (token.empty()) return std::nullopt;
    return token;
  }
  // A copy elsewhere (a new download) installs itself even when paired.
  if (runningInstalled(at)) {
    if (std::string token = store.Load(); !token.empty()) return token;
  }

  logf("install and pair (%s/%s, version %s)", BuildOS, BuildArch, Version);
  const std::string installed = Install(ctx, at);
  auto code = receivePairing(ctx, store.origin(), dialogs.openURL, pairingWait);
  if (ctx->done()) return std::nullopt;
  if (!code.ok()) {
    dialogs.message("无法打开 Lumivar 网页：" + code.error().text, true);
    return std::nullopt;
  }
  if (code->empty()) {
    dialogs.message(
        "5 分钟内没有收到 Lumivar 网页的连接请求。\n请先登录 Lumivar 网页，再重新打开 Lumivar "
        "Helper。",
        false);
    return std::nullopt;
  }
  auto paired = Pair(ctx, store.origin(), *code);
  if (ctx->done()) return std::nullopt;
  if (!paired.ok()) {
    dialogs.message("连接 Lumivar 失败：" + paired.error(), true);
    return std::nullopt;
  }
  // A pairing the service does not remember lives in this process only, so
  // launchd's copy could not use it.
  if (paired->remembered) {
    const auto saved = store.Save(paired->token);
    if (!saved.ok()) logf("pairing not saved: %s", saved.error().text());
    if (saved.ok() && !installed.empty() && startAgent(ctx, at.home, at.uid)) {
      logf("paired; the launch agent took over");
      return std::nullopt;
    }
  }
  return paired->token;
}

}  // namespace lumivar
