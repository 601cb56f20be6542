// The launch agent's property list, read the way launchd reads it.

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>

#include "fakes/launchd.h"
#include "fakes/plist.h"
#include "fakes/tool_answer.h"

namespace lumivar::sim {

namespace {

using json::Value;

// Keys launchd knows that this simulation accepts but does not act upon.
// Anything else is refused, so that a misspelt key shows up in a test.
const std::set<std::string, std::less<>> kIgnoredKeys = {"AbandonProcessGroup",
                                                         "ExitTimeOut",
                                                         "Nice",
                                                         "LowPriorityIO",
                                                         "Disabled",
                                                         "EnableTransactions",
                                                         "AssociatedBundleIdentifiers",
                                                         "LegacyTimers",
                                                         "Umask",
                                                         "SessionCreate"};

const std::set<std::string, std::less<>> kProcessTypes = {"Background", "Standard", "Adaptive",
                                                          "Interactive"};

}  // namespace

Expected<AgentJob, JobError> readAgentJob(const std::string& plistPath) {
  struct stat st {};
  if (::stat(plistPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return JobError{plistPath + ": No such file or directory"};
  auto parsed = parsePlist(readWhole(plistPath));
  if (!parsed.ok()) return JobError{plistPath + ": " + parsed.error().text};
  const Value& plist = *parsed;
  if (!plist.isObject()) return JobError{plistPath + ": the property list is not a dictionary"};

  AgentJob job;
  std::error_code ec;
  job.plistPath = std::filesystem::absolute(plistPath, ec).string();
  auto bad = [&](const std::string& why) { return JobError{plistPath + ": " + why}; };
  for (const auto& [key, value] : *plist.asObject()) {
    if (key == "Label") {
      if (!value.isString() || value.asString()->empty()) return bad("Label must be a string");
      job.label = *value.asString();
    } else if (key == "ProgramArguments") {
      if (!value.isArray() || value.asArray()->empty())
        return bad("ProgramArguments must be a list of strings");
      for (const Value& a : *value.asArray()) {
        if (!a.isString()) return bad("ProgramArguments must be a list of strings");
        job.arguments.push_back(*a.asString());
      }
    } else if (key == "Program") {
      if (!value.isString() || value.asString()->empty()) return bad("Program must be a string");
      job.program = *value.asString();
    } else if (key == "RunAtLoad") {
      if (!value.isBool()) return bad("RunAtLoad must be a boolean");
      job.runAtLoad = *value.asBool();
    } else if (key == "KeepAlive") {
      if (value.isBool()) {
        job.keepAlive = *value.asBool() ? AgentJob::KeepAlive::always : AgentJob::KeepAlive::never;
      } else if (value.isObject()) {
        for (const auto& [k, v] : *value.asObject()) {
          if (k != "SuccessfulExit") return bad("KeepAlive condition " + k + " is not simulated");
          if (!v.isBool()) return bad("KeepAlive SuccessfulExit must be a boolean");
          job.keepAlive =
              *v.asBool() ? AgentJob::KeepAlive::afterSuccess : AgentJob::KeepAlive::afterFailure;
        }
      } else {
        return bad("KeepAlive must be a boolean or a dictionary");
      }
    } else if (key == "ThrottleInterval") {
      const auto* n = value.asNumber();
      if (!n || !value.toDouble() || *value.toDouble() < 0 ||
          n->text.find_first_of(".eE") != std::string::npos)
        return bad("ThrottleInterval must be a whole number");
      job.throttleSeconds = static_cast<int>(*value.toDouble());
    } else if (key == "EnvironmentVariables") {
      if (!value.isObject()) return bad("EnvironmentVariables must be a dictionary");
      for (const auto& [k, v] : *value.asObject()) {
        if (!v.isString()) return bad("EnvironmentVariables values must be strings");
        job.environment.emplace_back(k, *v.asString());
      }
    } else if (key == "WorkingDirectory" || key == "StandardOutPath" ||
               key == "StandardErrorPath") {
      if (!value.isString()) return bad(key + " must be a string");
      (key == "WorkingDirectory"  ? job.workingDirectory
       : key == "StandardOutPath" ? job.standardOutPath
                                  : job.standardErrorPath) = *value.asString();
    } else if (key == "ProcessType") {
      if (!value.isString() || !kProcessTypes.contains(*value.asString()))
        return bad("ProcessType must be Background, Standard, Adaptive or Interactive");
    } else if (key == "LimitLoadToSessionType") {
      if (!value.isString() && !value.isArray())
        return bad("LimitLoadToSessionType must be a string or a list");
    } else if (!kIgnoredKeys.contains(key)) {
      return bad("unknown key " + key);
    }
  }
  if (job.label.empty()) return bad("no Label");
  if (job.arguments.empty() && job.program.empty()) return bad("no ProgramArguments");
  if (job.arguments.empty()) job.arguments.push_back(job.program);
  if (job.program.empty()) job.program = job.arguments[0];
  return job;
}

std::string launchdFolder(const std::string& simDir) {
  const std::string dir = simDir + "/launchd";
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

int endStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return -WTERMSIG(waitStatus);
  return -1;
}

}  // namespace lumivar::sim
