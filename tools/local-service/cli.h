#pragma once
// The lumivar-local-service command line.
//
//   serve [--port N] [--code C] [--take-hold-ms N]
//   submit --port N '<job json>' [--wait-ms N]
//   cancel --port N <id>
//   approvals --port N <id> <answer>...
//   info --port N
//
// serve prints "port=<port> code=<code>" and serves until waitForStop
// returns; the others talk to a running service's control API and print its
// answer on one line. Exit status: 0 done, 1 failure, 2 usage error.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace lumivar {

int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const std::function<void()>& waitForStop);

}  // namespace lumivar
