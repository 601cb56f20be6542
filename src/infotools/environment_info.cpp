#include "infotools/environment_info.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>

#include "base/build_info.h"
#include "base/fs_util.h"
#include "base/path_text.h"
#include "base/process.h"
#include "hostinfo/host_facts.h"
#include "platform/locations.h"

namespace lumivar {
namespace {

using json::Record;
using json::Value;

constexpr const char* kProgramsHint =
    "需要打开的软件不在 PATH 上时，可以用 mac_bash 运行 ls /Applications ~/Applications "
    "查找，再用 open -a \"应用名\" 打开。";
constexpr const char* kRosettaAdvice =
    "Intel 版助手正在 Apple 芯片上通过 Rosetta 运行；建议安装 Apple 芯片版。";

std::string loginName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name) {
    return found->pw_name;
  }
  const char* user = ::getenv("USER");
  return user ? user : "";
}

std::string computerName(const ContextPtr& ctx, Duration limit) {
  std::string name = commandOutput(ctx, limit, systemTool("scutil"), {"--get", "ComputerName"});
  if (!name.empty()) return name;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) return host;
  return "";
}

const char* architecture() {
#if defined(__aarch64__) || defined(__arm64__)
  return "Apple 芯片 (arm64)";
#else
  return "Intel (x86_64)";
#endif
}

Value monitors(const std::vector<MonitorBox>& list) {
  json::Array out;
  int64_t index = 0;
  for (const auto& m : list) {
    auto whole = [](double v) -> Value {
      return std::isfinite(v) ? Value(static_cast<int64_t>(std::trunc(v))) : Value(int64_t{0});
    };
    out.emplace_back(Value::record({{"index", index++},
                                    {"primary", m.primary},
                                    {"width", whole(m.width)},
                                    {"height", whole(m.height)},
                                    {"x", whole(m.x)},
                                    {"y", whole(m.y)}}));
  }
  return Value(std::move(out));
}

}  // namespace

std::string localLimitText(int cap) {
  switch (cap) {
    case CapConfirmEach:
      return "每一步都在这台电脑上确认";
    case CapReadOnly:
      return "只读（不能修改文件或执行操作）";
    case CapPaused:
      return "暂停（禁止一切操作）";
    default:
      return "跟随网页上选择的权限模式";
  }
}

Value environment(const ContextPtr& ctx, const EnvironmentSources& src, const std::string& scope,
                  const std::string& mode, const FactLimits& limits) {
  Record rec{{"ok", true}};
  if (std::string user = loginName(); !user.empty()) rec.emplace_back("user", user);
  if (std::string computer = computerName(ctx, limits.scutil); !computer.empty()) {
    rec.emplace_back("computer", computer);
  }
  rec.emplace_back("os", osName(ctx, limits.swVers));
  rec.emplace_back("architecture", architecture());
  if (commandOutput(ctx, limits.sysctl, systemTool("sysctl"), {"-n", "sysctl.proc_translated"}) ==
      "1") {
    rec.emplace_back("rosetta", kRosettaAdvice);
  }
  const std::string home = homeOrRoot();
  rec.emplace_back("home", home);
  rec.emplace_back("desktop", joinPath(home, "Desktop"));
  rec.emplace_back("documents", joinPath(home, "Documents"));
  rec.emplace_back("downloads", joinPath(home, "Downloads"));
  const std::string project = src.settings ? src.settings->ProjectFolder() : "";
  rec.emplace_back("project_folder", project.empty() ? Value(nullptr) : Value(project));
  rec.emplace_back("cwd", src.files ? src.files->WorkingDirectory(scope) : home);
  rec.emplace_back("shell", ShellPath() + "（使用登录终端的环境变量）");
  rec.emplace_back("permission_mode", mode);
  rec.emplace_back("local_limit",
                   localLimitText(src.settings ? src.settings->Cap() : CapFollowWeb));
  rec.emplace_back("helper_version", ProtocolVersion);
  const ScreenFacts& screen = src.screen;
  rec.emplace_back(
      "macos_permissions",
      Value::record({{"screen_recording", screen.screenRecording && screen.screenRecording()},
                     {"accessibility", screen.accessibility && screen.accessibility()}}));
  if (screen.displays) {
    if (auto list = screen.displays(); list && !list->empty()) {
      rec.emplace_back("monitors", monitors(*list));
    }
  }
  Record tools;
  const LoginEnvironment::Env env =
      src.loginEnv ? src.loginEnv->get(ctx)
                   : std::make_shared<const std::vector<std::string>>(ownEnvironment());
  for (const auto name : developerTools) {
    if (std::string path = findOnPath(*env, name); !path.empty()) {
      tools.emplace_back(std::string(name), path);
    }
  }
  rec.emplace_back("developer_tools_on_path", Value::record(std::move(tools)));
  rec.emplace_back("installed_programs_hint", kProgramsHint);
  return Value::record(std::move(rec));
}

}  // namespace lumivar
