#pragma once
// The simulated launchd of one user's agents, shared by the launchctl
// stand-in (launchctl.cpp) and the supervisor it leaves behind for each
// loaded agent (launchd_supervisor.cpp).
//
// Files, in the folder "launchd" of the simulation folder, per label:
//   LABEL.pid   the supervisor's pid; the supervisor holds an exclusive
//               flock on it for as long as it lives, so "loaded" is "the file
//               is locked" (a stale file of a killed supervisor is not).
//   LABEL.sock  a Unix socket the supervisor listens on; launchctl sends one
//               command line ("bootout", "kickstart", "kickstart -k",
//               "print") and reads the answer until the supervisor closes it.
//   LABEL.lock  taken by every launchctl call on the label for its whole run,
//               so that calls on one label never overlap.
//   LABEL.out   the supervisor's standard output and error, and the
//               program's unless the job names paths of its own.
// The supervisor also ends the agent as bootout does on SIGTERM, SIGINT or
// SIGHUP, and when its pid file disappears (the test removed the folder).

#include <string>
#include <vector>

#include "base/expected.h"
#include "base/json.h"

namespace lumivar::sim {

// What a launch agent's property list asks for (the keys acted upon).
struct AgentJob {
  std::string label;
  std::string plistPath;
  std::vector<std::string> arguments;  // ProgramArguments (or Program alone)
  std::string program;                 // Program, else arguments[0]
  bool runAtLoad = false;
  // KeepAlive: never, always, or by how the program ended (SuccessfulExit).
  enum class KeepAlive { never, always, afterFailure, afterSuccess } keepAlive = KeepAlive::never;
  int throttleSeconds = 10;                                      // launchd's default
  std::vector<std::pair<std::string, std::string>> environment;  // EnvironmentVariables
  std::string workingDirectory = "/";
  std::string standardOutPath, standardErrorPath;
};

struct JobError {
  std::string text;
};

// Reads the property list file into a job; strict about the keys it knows.
Expected<AgentJob, JobError> readAgentJob(const std::string& plistPath);

// The folder of the supervisors' files: SIM/launchd (created).
std::string launchdFolder(const std::string& simDir);

// Runs the supervisor of a loaded job in this (detached) process: takes the
// pid file, listens, starts the program when it runs at load, then writes
// "ok\n" (or a line saying what failed) to readyFd and closes it. Returns
// the process's exit status once the job has been booted out.
int runSupervisor(const std::string& simDir, const AgentJob& job, int readyFd);

// How the program ended, as recorded: the exit status, or -N for signal N.
int endStatus(int waitStatus);

}  // namespace lumivar::sim
