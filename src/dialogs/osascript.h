#pragma once
// Dialogs are AppleScript run by a separate osascript process, so that they
// never block the main thread; platformPath (platform/locations.h) puts the
// tool under the platform root.

#include <string_view>

namespace lumivar {

inline constexpr std::string_view kOsascriptPath = "/usr/bin/osascript";

}  // namespace lumivar
