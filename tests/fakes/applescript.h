#pragma once
// The small part of AppleScript that the helper's dialog scripts use, for the
// simulated osascript: a compiler from script lines to statements and an
// interpreter that shows its dialogs through a DialogHost (which plays the
// student). Anything outside that part fails to compile with an
// AppleScript-like syntax error, so a script that grew a new construct shows
// up in tests instead of being answered blindly.
//
// The part: "on run argv" … "end run" (or statements without a handler),
// activate, repeat … end repeat, try … on error [number N] … end try,
// if … then <statement>, if … then … else … end if, set X to …, return [...],
// display dialog … with title … buttons {…} default button … cancel button …
// with icon …, choose folder with prompt … default location …,
// display notification … with title …, and the expressions string literal,
// integer, variable, (…), {…}, item N of …, button returned of …,
// POSIX path of …, POSIX file …, … is …, … is not ….
//
// Pure apart from the host's calls; not thread-safe (one script, one thread).

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumivar::sim {

// An AppleScript error: number and message ("User canceled.", -128).
struct ScriptError {
  int number = 0;
  std::string message;
};

struct DialogRequest {
  std::string text;
  std::optional<std::string> title;
  std::vector<std::string> buttons;
  std::optional<std::string> defaultButton;  // a title from buttons
  std::optional<std::string> cancelButton;   // a title from buttons
  std::optional<std::string> icon;
};

struct FolderRequest {
  std::optional<std::string> prompt;
  std::optional<std::string> defaultLocation;  // a POSIX path
};

// Plays the student. A host may throw ScriptError (the student cancelled:
// -128) and any std::exception for a misuse of the simulation, which ends the
// run without passing through the script's try blocks.
class DialogHost {
 public:
  virtual ~DialogHost() = default;
  // The title of the button that closed the dialog.
  virtual std::string displayDialog(const DialogRequest& request) = 0;
  // The POSIX path of the chosen folder.
  virtual std::string chooseFolder(const FolderRequest& request) = 0;
  virtual void displayNotification(const std::string& text,
                                   const std::optional<std::string>& title) = 0;
};

class Script {
 public:
  struct Program;
  explicit Script(std::shared_ptr<const Program> p) : program_(std::move(p)) {}
  const Program& program() const { return *program_; }

 private:
  std::shared_ptr<const Program> program_;
};

struct Compiled {
  std::optional<Script> script;
  std::string error;  // "syntax error: … (-2741)" when script is empty
};

// The lines as osascript receives them, one "-e" each.
Compiled compile(const std::vector<std::string>& lines);

struct Outcome {
  bool ok = false;
  std::string output;  // the run handler's result as osascript prints it, with "\n"
  std::string error;   // "execution error: … (N)" when not ok
};

// Runs the script with argv as the run handler's parameter.
Outcome run(const Script& script, const std::vector<std::string>& argv, DialogHost& host);

}  // namespace lumivar::sim
