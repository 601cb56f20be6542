#pragma once
// The uninstaller: revokes the pairing, stops the helper, removes the launch
// agent, the installed bundle and the data directory, and resets the privacy
// permissions granted under the agent's label.
//
// Thread safety: runs alone on the main thread, in place of the helper.

#include <functional>
#include <string>

#include "base/context.h"
#include "install/install.h"

namespace lumivar {

inline constexpr Duration kRevokeLimit = std::chrono::seconds(5);
inline constexpr Duration kTccutilLimit = std::chrono::seconds(10);

// One POST of "{}" to origin's device/revoke with the token, within
// kRevokeLimit; the answer and every failure are ignored.
void revokeToken(const ContextPtr& ctx, const std::string& origin, const std::string& token);

// What the uninstaller shows: the entry point passes the dialogs.
struct UninstallDialogs {
  std::function<void(const std::string& text, bool warning)> message;
  std::function<bool(const std::string& message, const std::string& confirmLabel,
                     const std::string& cancelLabel)>
      confirm;
  std::function<void(const std::string& url)> openURL;
};

// Asks first; says when nothing is installed, when files remain, or that
// all is gone (and then opens origin + "#helper-uninstalled").
void Uninstall(const ContextPtr& ctx, const Installation& at, const std::string& origin,
               const UninstallDialogs& dialogs);

}  // namespace lumivar
