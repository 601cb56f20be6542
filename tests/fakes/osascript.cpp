// The simulated osascript: `osascript -e LINE ... [ARG ...]`. It compiles the
// lines as the small part of AppleScript the helper's dialogs use
// (applescript.h); a script outside it fails as a syntax error would, with
// exit status 1. With LUMIVAR_SIM_DIR set it records its start as
// {"call": "exec", "argv", "script", "args", "pid"} and answers from
// config.json:
//
// - "osascript": a list of answers consumed in order by the runs of all
//   processes (the count taken is kept in osascript.next, under a lock):
//   {"stdout", "stderr", "exit"} or {"hang": true} answer without running the
//   script; {"press": [ACTION, ...]} runs it, the student taking one action
//   per dialog shown (a button title, "return", "escape", or for choose
//   folder a POSIX path or "cancel"); a run that needs more actions hangs,
//   as a dialog nobody answers, until its process group is killed.
// - afterwards "tools": {"osascript": {...}} (the same members, or "answers"
//   keyed by the last argument), then the default: no output, exit 0.
//
// Every dialog the script shows is recorded as {"call": "dialog", ...}
// (docs/simulated-mac.md).

#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/applescript.h"
#include "fakes/standin_util.h"

namespace {

using lumivar::json::Array;
using lumivar::json::Record;
using lumivar::json::Value;
using namespace lumivar::sim;

[[noreturn]] void fail(const std::string& message, int status) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(status);
}

// The next entry of the list "osascript", or nullopt when none is left.
std::optional<Value> nextScripted(const std::string& dir, const Value& config) {
  const Value* list = config.find("osascript");
  if (!list || !list->asArray()) return std::nullopt;
  const int lock = ::open((dir + "/osascript.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    return std::nullopt;
  }
  const std::string countFile = dir + "/osascript.next";
  const size_t taken =
      static_cast<size_t>(std::strtoull(readWhole(countFile).c_str(), nullptr, 10));
  std::optional<Value> found;
  if (taken < list->asArray()->size()) {
    found = (*list->asArray())[taken];
    const std::string next = std::to_string(taken + 1);
    if (FILE* f = std::fopen(countFile.c_str(), "wb")) {
      std::fwrite(next.data(), 1, next.size(), f);
      std::fclose(f);
    }
  }
  ::close(lock);  // releases the lock
  return found;
}

Value optionalText(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// The student, taking the scripted actions in order.
class Student : public DialogHost {
 public:
  Student(std::string dir, std::vector<std::string> actions)
      : dir_(std::move(dir)), actions_(std::move(actions)) {}

  std::string displayDialog(const DialogRequest& r) override {
    Array buttons;
    for (const auto& b : r.buttons) buttons.emplace_back(b);
    Record rec{{"call", "dialog"},
               {"kind", "display dialog"},
               {"pid", static_cast<long long>(::getpid())},
               {"text", r.text},
               {"title", optionalText(r.title)},
               {"buttons", Value(buttons)},
               {"default", optionalText(r.defaultButton)},
               {"cancel", optionalText(r.cancelButton)},
               {"icon", optionalText(r.icon)}};
    Array ignored;
    for (;;) {
      const std::string a = nextAction(rec, ignored);
      std::optional<std::string> pressed;
      if (a == "return") {
        pressed = r.defaultButton;
      } else if (a == "escape") {
        pressed = r.cancelButton;
      } else {
        for (const auto& b : r.buttons) {
          if (b == a) pressed = b;
        }
        if (!pressed) misuse(rec, ignored, a, "no button of that title");
      }
      // Return without a default button and Escape without a cancel button
      // do nothing: the dialog stays open for the next action.
      if (!pressed) {
        ignored.emplace_back(a);
        continue;
      }
      closed(rec, ignored, a);
      if (pressed == r.cancelButton) throw ScriptError{-128, "User canceled."};
      return *pressed;
    }
  }

  std::string chooseFolder(const FolderRequest& r) override {
    Record rec{{"call", "dialog"},
               {"kind", "choose folder"},
               {"pid", static_cast<long long>(::getpid())},
               {"prompt", optionalText(r.prompt)},
               {"default_location", optionalText(r.defaultLocation)}};
    Array ignored;
    const std::string a = nextAction(rec, ignored);
    if (a != "cancel" && a != "escape" && !a.starts_with('/')) {
      misuse(rec, ignored, a, "choose folder takes a POSIX path or \"cancel\"");
    }
    closed(rec, ignored, a);
    if (!a.starts_with('/')) throw ScriptError{-128, "User canceled."};
    return a;
  }

  void displayNotification(const std::string& text,
                           const std::optional<std::string>& title) override {
    appendCall(dir_, Value::record({{"call", "dialog"},
                                    {"kind", "display notification"},
                                    {"pid", static_cast<long long>(::getpid())},
                                    {"text", text},
                                    {"title", optionalText(title)}}));
  }

 private:
  // The next action; when none is left the dialog stays open until the
  // process is killed.
  std::string nextAction(const Record& rec, const Array& ignored) {
    if (next_ < actions_.size()) return actions_[next_++];
    closed(rec, ignored, std::nullopt);
    for (;;) ::pause();
  }

  void closed(Record rec, const Array& ignored, const std::optional<std::string>& action) {
    rec.emplace_back("pressed", optionalText(action));
    if (!ignored.empty()) rec.emplace_back("ignored", Value(ignored));
    appendCall(dir_, Value::record(std::move(rec)));
  }

  [[noreturn]] void misuse(Record rec, const Array& ignored, const std::string& action,
                           const std::string& why) {
    rec.emplace_back("error", why);
    closed(std::move(rec), ignored, action);
    throw std::runtime_error("osascript (simulated): action \"" + action + "\": " + why);
  }

  std::string dir_;
  std::vector<std::string> actions_;
  size_t next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all(argv + 1, argv + argc);
  // Options end at the first argument that is not one, as getopt has it.
  std::vector<std::string> lines, args;
  size_t i = 0;
  for (; i < all.size(); ++i) {
    if (all[i] == "--") {
      ++i;
      break;
    }
    if (all[i] != "-e") {
      if (all[i].size() > 1 && all[i][0] == '-') {
        fail("osascript: illegal option -- " + all[i].substr(1, 1), 1);
      }
      break;
    }
    if (i + 1 >= all.size()) fail("osascript: option requires an argument -- e", 1);
    lines.push_back(all[++i]);
  }
  args.assign(all.begin() + static_cast<long>(i), all.end());

  const char* dirEnv = std::getenv("LUMIVAR_SIM_DIR");
  const std::string dir = dirEnv ? dirEnv : "";
  if (!dir.empty()) {
    Array argvRec{Value("osascript")}, script, rest;
    for (const auto& a : all) argvRec.emplace_back(a);
    for (const auto& l : lines) script.emplace_back(l);
    for (const auto& a : args) rest.emplace_back(a);
    appendCall(dir, Value::record({{"call", "exec"},
                                   {"argv", Value(argvRec)},
                                   {"script", Value(script)},
                                   {"args", Value(rest)},
                                   {"pid", static_cast<long long>(::getpid())}}));
  }
  if (lines.empty()) fail("osascript (simulated): only scripts given with -e are simulated", 1);

  const Compiled compiled = compile(lines);
  if (!compiled.script) fail(compiled.error, 1);

  std::optional<Value> entry;
  if (!dir.empty()) {
    if (auto config = lumivar::json::tryParse(readWhole(dir + "/config.json"))) {
      entry = nextScripted(dir, *config);
      const Value* tools = config->find("tools");
      const Value* tool = tools ? tools->find("osascript") : nullptr;
      if (!entry && tool) {
        const Value* answers = tool->find("answers");
        const Value* one = answers && !args.empty() ? answers->find(args.back()) : nullptr;
        entry = one ? *one : *tool;
      }
    }
  }
  const Value* press = entry ? entry->find("press") : nullptr;
  if (!press || !press->asArray()) {
    CannedAnswer canned;
    if (entry) applyOverride(*entry, canned);
    answerWith(canned);
  }

  std::vector<std::string> actions;
  for (const Value& a : *press->asArray()) actions.push_back(a.asString() ? *a.asString() : "");
  Student student(dir, std::move(actions));
  try {
    const Outcome out = run(*compiled.script, args, student);
    if (!out.ok) fail(out.error, 1);
    std::fwrite(out.output.data(), 1, out.output.size(), stdout);
    return 0;
  } catch (const std::exception& e) {
    fail(e.what(), 2);
  }
}
