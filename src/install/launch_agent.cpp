#include "install/launch_agent.h"

#include <cstdlib>
#include <string_view>

#include "base/atomic_file.h"
#include "base/fs_util.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"
#include "install/system_tools.h"
#include "platform/locations.h"

namespace lumivar {

namespace {

bool xmlCharacter(char32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

bool isAgentServiceName(const char* serviceName) {
  return serviceName && std::string_view(serviceName) == AgentLabel;
}

bool runByLaunchAgent() { return isAgentServiceName(std::getenv("XPC_SERVICE_NAME")); }

std::string agentPlist(const std::string& home) {
  return joinPath(joinPath(home, "Library/LaunchAgents"), std::string(AgentLabel) + ".plist");
}

std::string userDomain(uid_t uid) { return "gui/" + std::to_string(uid); }

std::string agentTarget(uid_t uid) { return userDomain(uid) + "/" + AgentLabel; }

std::string xmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const CodePoint c = codePointAt(text, at);
    switch (c.cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (c.invalid() || !xmlCharacter(c.cp)) {
          out += "\uFFFD";
        } else {
          out.append(text.substr(at, c.length));
        }
    }
    at += c.length;
  }
  return out;
}

std::string agentPlistText(std::string_view label, std::string_view executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>" +
         xmlText(label) +
         "</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" +
         xmlText(executable) +
         "</string>\n"
         "\t\t<string>--reconnect</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "\t<key>KeepAlive</key>\n"
         "\t<dict>\n"
         "\t\t<key>SuccessfulExit</key>\n"
         "\t\t<false/>\n"
         "\t</dict>\n"
         "\t<key>ThrottleInterval</key>\n"
         "\t<integer>5</integer>\n"
         "\t<key>LimitLoadToSessionType</key>\n"
         "\t<string>Aqua</string>\n"
         "\t<key>ProcessType</key>\n"
         "\t<string>Interactive</string>\n"
         "</dict>\n"
         "</plist>\n";
}

Expected<void> writeAgentPlist(const std::string& home, const std::string& executable) {
  const std::string path = agentPlist(home);
  if (auto made = mkdirAll(parentDir(path), 0755); !made.ok()) return made;
  return writeFileAtomic(path, agentPlistText(AgentLabel, executable), 0644);
}

Expected<void, std::string> launchctl(const ContextPtr& ctx, const std::vector<std::string>& args) {
  const RunOutput run = runWithTimeout(
      ctx, ProcessOptions{.path = platformPath(kLaunchctlPath), .args = args}, kLaunchctlLimit);
  if (run.ok()) return {};
  std::string failure = run.failure().value_or("failed");
  if (const std::string_view said = trimAsciiSpace(run.output); !said.empty()) {
    failure += ": " + std::string(said.substr(0, 500));
  }
  return failure;
}

bool startAgent(const ContextPtr& ctx, const std::string& home, uid_t uid) {
  const auto loaded = launchctl(ctx, {"bootstrap", userDomain(uid), agentPlist(home)});
  if (loaded.ok()) return true;
  // Already loaded (bootstrap refuses a loaded label): restart it instead.
  const auto restarted = launchctl(ctx, {"kickstart", "-k", agentTarget(uid)});
  if (restarted.ok()) return true;
  logf("launch agent not started: bootstrap: %s; kickstart: %s", loaded.error(), restarted.error());
  return false;
}

}  // namespace lumivar
