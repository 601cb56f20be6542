#pragma once
// The system tools that installation and uninstallation run, by their macOS
// paths; platformPath (platform/locations.h) puts them under the platform
// root.

#include <string_view>

namespace lumivar {

inline constexpr std::string_view kLaunchctlPath = "/bin/launchctl";
inline constexpr std::string_view kDittoPath = "/usr/bin/ditto";
inline constexpr std::string_view kXattrPath = "/usr/bin/xattr";
inline constexpr std::string_view kTccutilPath = "/usr/bin/tccutil";
inline constexpr std::string_view kPsPath = "/bin/ps";

}  // namespace lumivar
