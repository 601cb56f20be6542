#pragma once
// The failures that cross a job.
//
// Tools raise ToolError for every expected failure; the job engine turns it
// into a failed result. Cancelled, JobGone and AuthLost end a job for reasons
// outside the tool: anything that waits with a job's context raises Cancelled
// when it ends first.

#include <exception>
#include <string>
#include <utility>

namespace lumivar {

struct ToolError : std::exception {
  ToolError(std::string code, std::string message)
      : Code(std::move(code)), Message(std::move(message)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  std::string Code;
  std::string Message;
};

// The job's context ended while it waited or ran.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};
// The service answered 409: the job is withdrawn.
struct JobGone : std::exception {
  const char* what() const noexcept override { return "job gone"; }
};
// The service answered 401: the pairing is gone.
struct AuthLost : std::exception {
  const char* what() const noexcept override { return "auth lost"; }
};

}  // namespace lumivar
