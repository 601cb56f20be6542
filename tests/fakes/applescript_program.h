#pragma once
// The compiled form of a script of the simulated osascript, shared by its
// compiler (applescript_compile.cpp) and its interpreter
// (applescript_run.cpp).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/applescript.h"

namespace lumivar::sim {

struct Expr {
  enum Op {
    text,
    integer,
    variable,
    list,
    item,            // kids: index, container
    buttonReturned,  // kids: reply
    posixPath,       // kids: alias or file
    posixFile,       // kids: path text
    is,              // kids: left, right
    isNot,
    displayDialog,       // kids: text; params
    chooseFolder,        // params
    displayNotification  // kids: text; params
  };
  Op op = text;
  std::string value;  // text, variable name
  long long number = 0;
  std::vector<Expr> kids;
  std::map<std::string, Expr> params;  // "title", "buttons", "default", ...
};

struct Stmt {
  enum Op { activate, expr, set, ret, ifThen, repeatLoop, tryBlock };
  Op op = expr;
  std::string name;                      // set: the variable
  std::optional<Expr> e;                 // expr, set, return (optional), if: the condition
  std::vector<Stmt> body;                // if, repeat, try
  std::vector<Stmt> other;               // if: else; try: the handler
  std::optional<long long> errorNumber;  // try: the number it catches, all when empty
};

struct Script::Program {
  std::optional<std::string> argvName;  // the run handler's parameter
  std::vector<Stmt> body;
};

// Lower-cased ASCII letters: AppleScript ignores the case of words and, by
// default, of text it compares.
inline std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace lumivar::sim
