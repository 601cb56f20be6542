#pragma once
// A failed system call as a value: the operation, the path and errno, and
// the text the helper shows for it ("open /x/a.txt: Permission denied").
//
// The system's text comes from strerror_r, so it is safe from any thread.
// Plain data; nothing here waits.

#include <string>
#include <utility>

namespace lumivar {

// The system's text for errno value err ("No such file or directory").
std::string errnoText(int err);

struct SysError {
  SysError() = default;
  SysError(std::string op, std::string path, int code, std::string detail = {})
      : op(std::move(op)), path(std::move(path)), code(code), detail(std::move(detail)) {}

  std::string op;    // "open", "rename /x/.lumivar-….tmp"; may be empty
  std::string path;  // may be empty
  int code = 0;      // errno
  // Said in place of the system's text where the failure is our own finding
  // ("not a regular file").
  std::string detail;

  // "<op> <path>: <text>", leaving out an empty op or path.
  std::string text() const;
  // The system's text for code, or the detail.
  std::string reason() const;
};

}  // namespace lumivar
