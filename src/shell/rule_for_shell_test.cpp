// RuleFor against the shells themselves: whenever RuleFor names a program,
// bash must run a command of that name for the same text, and neither bash
// nor zsh may run anything else.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/process.h"
#include "shell/shell_script.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

// Runs text as a script with shell (extra options first) and returns, for
// each "I" field the script printed, the NUL-terminated fields after it.
std::vector<std::vector<std::string>> fieldsPerCommand(const std::string& shell,
                                                       std::vector<std::string> options,
                                                       const std::string& text) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "views.sh").string();
  std::ofstream(path) << text;
  options.push_back(path);
  RunOutput run = runWithTimeout(background(),
                                 ProcessOptions{.path = shell, .args = options, .dir = dir.path()},
                                 std::chrono::seconds(60));
  EXPECT_FALSE(run.failure()) << shell << ": " << *run.failure();
  std::vector<std::vector<std::string>> out;
  size_t at = 0;
  while (at < run.output.size()) {
    const size_t end = run.output.find('\0', at);
    if (end == std::string::npos) break;
    std::string field = run.output.substr(at, end - at);
    at = end + 1;
    if (field == "I") {
      out.emplace_back();
    } else if (!out.empty()) {
      out.back().push_back(std::move(field));
    }
  }
  return out;
}

struct ShellView {
  bool parsed = false;      // "set -- <command>" parsed
  std::string firstWord;    // $1 after it: the first word as expanded
  bool handled = false;     // bash looked a command up in PATH
  std::string commandName;  // the name it looked up
  int status = -1;          // the command's exit status
};

// How bash reads each command, all in one bash: the first word as expanded,
// and what runs in command position with an empty PATH, where a lookup ends
// in command_not_found_handle (a name with a slash ends in status 127).
std::vector<ShellView> shellViews(const std::vector<std::string>& commands) {
  testutil::TempDir dir;
  std::string text =
      "command_not_found_handle() { printf 'C%s\\0' \"$1\"; return 127; }\n"
      "PATH=" +
      (dir.path() / "empty").string() + "\n";
  for (const std::string& c : commands) {
    text += "printf 'I\\0'; set --\n";
    text +=
        "if eval " + shellQuote("set -- " + c) + " 2>/dev/null; then printf 'S%s\\0' \"$1\"; fi\n";
    text += "(eval " + shellQuote(c) + ") 2>/dev/null; printf 'R%d\\0' $?\n";
  }
  std::vector<ShellView> views;
  for (const std::vector<std::string>& fields : fieldsPerCommand("/bin/bash", {}, text)) {
    ShellView& v = views.emplace_back();
    for (const std::string& field : fields) {
      if (field.empty()) continue;
      const std::string value = field.substr(1);
      if (field[0] == 'S') {
        v.parsed = true;
        v.firstWord = value;
      } else if (field[0] == 'C' && !v.handled) {
        v.handled = true;
        v.commandName = value;
      } else if (field[0] == 'R') {
        v.status = std::stoi(value);
      }
    }
  }
  return views;
}

// The key bash's own reading gives to the first word taken as a program.
std::string programKey(std::string word) {
  while (!word.empty() && word.back() == '/') word.pop_back();
  if (const size_t slash = word.rfind('/'); slash != std::string::npos) word.erase(0, slash + 1);
  for (char& c : word) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return "bash:" + word;
}

TEST(RuleForShellTest, ProgramKeysAgreeWithBash) {
  // Random texts from a small alphabet of the characters that matter, plus
  // the cases of known faults.
  const std::string alphabet = "agitG/='\"\\$* ";
  std::mt19937 random(20250301);
  std::vector<std::string> commands = {
      "X=/git touch f", "X=/git x", "\"open\"ssl x", "X=/sh true", "g\"\"it", "\\git",
      "'/a b/Git' -v",  "'git'",    "git/",          "/x/../git",  "Git x",   "  git  x",
  };
  while (commands.size() < 400) {
    std::string c(1 + random() % 8, ' ');
    for (char& ch : c) ch = alphabet[random() % alphabet.size()];
    if (random() % 2) c += " x";
    commands.push_back(c);
  }
  const std::vector<ShellView> views = shellViews(commands);
  ASSERT_EQ(views.size(), commands.size());

  int programs = 0;
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string& c = commands[i];
    const ShellView& v = views[i];
    const std::string key = RuleFor(c);
    if (key.rfind("bash:exact:", 0) == 0) continue;
    ++programs;
    if (!v.parsed) {
      // A text bash cannot parse (an unclosed quote further on) runs nothing.
      EXPECT_FALSE(v.handled) << c << " ran " << v.commandName;
      EXPECT_NE(v.status, 0) << c;
      continue;
    }
    EXPECT_EQ(programKey(v.firstWord), key) << c;
    if (v.firstWord.find('/') == std::string::npos) {
      // Looked up in PATH under exactly that name, not after an assignment.
      EXPECT_TRUE(v.handled) << c;
      EXPECT_EQ(v.commandName, v.firstWord) << c;
    } else {
      // Run as a path: no lookup, and it does not exist here.
      EXPECT_FALSE(v.handled) << c << " looked up " << v.commandName;
      EXPECT_EQ(v.status, 127) << c;
    }
  }
  // The random texts must exercise both outcomes.
  EXPECT_GT(programs, 40);
  EXPECT_LT(programs, static_cast<int>(commands.size()) - 100);
}

namespace fs = std::filesystem;

const char* const kShells[] = {"/bin/bash", "/usr/bin/zsh"};

// A folder to run one command in the way the tool does: a script file given
// to the shell, neither login nor interactive. bin, first on PATH, holds
// fake programs that only note their name in a log outside the working
// folder; payloads of the commands write "m" into the working folder.
class Sandbox {
 public:
  Sandbox() {
    for (const char* d : {"bin", "work", "home"}) fs::create_directories(dir_.path() / d);
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  void fake(const std::string& name) const {
    const std::string file = path("bin") + "/" + name;
    testutil::writeAll(file, "#!/bin/sh\necho " + shellQuote(name) + " >> " +
                                 shellQuote(path("ran")) + "\nexit 0\n");
    ::chmod(file.c_str(), 0755);
  }

  struct Outcome {
    std::vector<std::string> left;  // what appeared in the working folder
    std::string ran;                // the fakes' log
  };

  Outcome run(const std::string& shell, const std::string& command) const {
    const std::string file = path("cmd.sh");
    testutil::writeAll(file, script(command, path("work"), std::nullopt));
    runWithTimeout(
        background(),
        ProcessOptions{.path = shell,
                       .args = {file},
                       .env = std::vector<std::string>{"PATH=" + path("bin") + ":/usr/bin:/bin",
                                                       "HOME=" + path("home")},
                       .dir = path("work")},
        std::chrono::seconds(20));
    Outcome o;
    for (const auto& e : fs::directory_iterator(path("work"))) {
      o.left.push_back(e.path().filename().string());
    }
    o.ran = testutil::readAll(path("ran"));
    return o;
  }

 private:
  testutil::TempDir dir_;
};

bool isProgramKey(const std::string& key) { return key.rfind("bash:exact:", 0) != 0; }

// The first word as the shell sees it for the plain commands below.
std::string firstWord(const std::string& command) {
  const size_t start = command.find_first_not_of(" \t");
  if (command[start] == '\'' || command[start] == '"') {
    return command.substr(start + 1, command.find(command[start], start + 1) - start - 1);
  }
  return command.substr(start, command.find_first_of(" \t", start) - start);
}

TEST(RuleForShellTest, ProgramKeysRunNothingButTheProgramInBashAndZsh) {
  for (const char* shell : kShells) LUMIVAR_REQUIRE_PEER(shell);
  Sandbox other;
  const std::string otherGit = other.path("bin") + "/git";
  testutil::writeAll(otherGit, "#!/bin/sh\n/usr/bin/touch m\n");
  ::chmod(otherGit.c_str(), 0755);

  // Each of these runs "touch m" in at least one of the shells.
  const std::vector<std::string> hostile = {
      // bash: prompt expansion of a value, and an array subscript evaluated
      // from a value.
      "git --version ${x:=\\$\\(touch m\\)} ${x@P}",
      "git --version ${y:=x\\[\\$\\(touch m\\)\\]} ${a[y]}",
      "git --version $((a[$(touch m)]))",
      // zsh: process substitution into a file, a glob qualifier, and
      // re-expansion of a value.
      "git --version =(touch m)",
      "git --version /(e:'touch m':)",
      "git --version ${x:=\\$\\(touch m\\)} ${(e)x}",
      "git --version \"'\" /(e:'touch m':) \"'\"",
      // Both.
      "git --version <(touch m)",
      "git --version $(touch m)",
      "git --version `touch m`",
      "git \"$(touch m)\"",
      // A leading assignment picks another program named git.
      "PATH=" + other.path("bin") + " git status",
  };
  for (const std::string& c : hostile) {
    SCOPED_TRACE(c);
    EXPECT_EQ(RuleFor(c), "bash:exact:" + c);
    bool ranSomewhere = false;
    for (const char* shell : kShells) {
      Sandbox box;
      box.fake("git");
      const Sandbox::Outcome o = box.run(shell, c);
      ranSomewhere = ranSomewhere || o.left == std::vector<std::string>{"m"};
    }
    EXPECT_TRUE(ranSomewhere) << "the payload runs in neither shell: the case proves nothing";
  }

  struct Ordinary {
    std::string command;
    std::string key;
  };
  const Ordinary ordinary[] = {
      {"git status", "bash:git"},
      {"  Git   log   --oneline ", "bash:git"},
      {"/usr/local/bin/Node app.js", "bash:node"},
      {"'/Applications/My Tool/run' -v", "bash:run"},
      {"npm run build -- --watch", "bash:npm"},
      {"ls -la ~/x", "bash:ls"},
      {"grep -rn 'a b' .", "bash:grep"},
      {"grep -rn \"(a b)\" 'x (1).txt'", "bash:grep"},
      {"find . -name \\*.txt -o -name '*.md'", "bash:find"},
      {"ls My\\ Documents {a,b}.c #comment", "bash:ls"},
      {"git log --format=%h:%s -- '*.cpp' x=1", "bash:git"},
  };
  for (const Ordinary& c : ordinary) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(RuleFor(c.command), c.key);
    const std::string word = firstWord(c.command);
    for (const char* shell : kShells) {
      Sandbox box;
      if (word.find('/') == std::string::npos) box.fake(word);
      const Sandbox::Outcome o = box.run(shell, c.command);
      EXPECT_TRUE(o.left.empty()) << shell << " left " << o.left.front();
      if (word.find('/') == std::string::npos) {
        EXPECT_EQ(o.ran, word + "\n") << shell;
      }
    }
  }
}

// Random mixes of quotes, escapes, comments and payload pieces after a
// program: whenever RuleFor gives the program key, neither shell may run a
// payload, whatever it makes of the quoting.
TEST(RuleForShellTest, RandomWordsWithAProgramKeyRunNoPayload) {
  for (const char* shell : kShells) LUMIVAR_REQUIRE_PEER(shell);
  const std::vector<std::string> pieces = {"'",
                                           "\"",
                                           "\\",
                                           "(",
                                           ")",
                                           " ",
                                           "x",
                                           "#",
                                           "{",
                                           "}",
                                           ",",
                                           "*",
                                           "~",
                                           "!",
                                           "=",
                                           ":",
                                           "/(e:'touch m':)",
                                           "=(touch m)",
                                           "[",
                                           "]",
                                           "@",
                                           "%",
                                           "\\ ",
                                           "\\'",
                                           "\\\"",
                                           "{touch,m}"};
  std::mt19937 random(20250302);
  int programs = 0;
  for (int i = 0; i < 2000 && programs < 150; ++i) {
    std::string c = "git";
    const int n = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < n; ++k) c += pieces[random() % pieces.size()];
    if (!isProgramKey(RuleFor(c))) continue;
    ++programs;
    for (const char* shell : kShells) {
      Sandbox box;
      box.fake("git");
      const Sandbox::Outcome o = box.run(shell, c);
      EXPECT_TRUE(o.left.empty()) << shell << " ran a payload for: " << c;
    }
  }
  EXPECT_GT(programs, 50);
}

// Words after which the shell runs the next word as the command (modifiers
// and syntax of bash and zsh) must not give a key of their own: a rule for
// "nocorrect" would cover every program. Each shell is asked, with an empty
// PATH, which name it looks up for "<word> probe" and "<word> 1 probe"; any
// name but the word itself means the word was not the program.
TEST(RuleForShellTest, WordsThatRunTheNextWordGetNoProgramKey) {
  const std::vector<std::string> words = {"git",  "ls",      "nocorrect", "noglob", "repeat",
                                          "-",    "builtin", "command",   "exec",   "eval",
                                          "time", "source",  ".",         "nohup",  "foreach"};
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh"}) {
    LUMIVAR_REQUIRE_PEER(shell);
    testutil::TempDir dir;
    std::string text =
        std::string(shell).find("zsh") != std::string::npos
            ? "command_not_found_handler() { print -rn -- \"$1\"$'\\0'; return 127; }\n"
            : "command_not_found_handle() { printf '%s\\0' \"$1\"; return 127; }\n";
    text += "PATH=" + (dir.path() / "empty").string() + "\n";
    std::vector<std::string> commands, firstWords;
    for (const std::string& w : words) {
      for (const std::string& c : {w + " probe", w + " 1 probe"}) {
        commands.push_back(c);
        firstWords.push_back(w);
        text += "printf 'I\\0'; (eval " + shellQuote(c) + ") 2>/dev/null\n";
      }
    }
    text += "exit 0\n";
    std::vector<std::string> lookedUp;
    for (const std::vector<std::string>& fields : fieldsPerCommand(shell, {"-f"}, text)) {
      lookedUp.push_back(fields.empty() ? "" : fields.front());
    }
    ASSERT_EQ(lookedUp.size(), commands.size()) << shell;
    int passedOn = 0;
    for (size_t i = 0; i < commands.size(); ++i) {
      // Looked up a later word (or a changed name, as zsh's "-" does).
      if (lookedUp[i].empty() || lookedUp[i] == firstWords[i]) continue;
      ++passedOn;
      EXPECT_EQ(RuleFor(commands[i]), "bash:exact:" + commands[i]) << shell << ": " << commands[i];
    }
    // Both shells pass the command on for several of the words.
    EXPECT_GE(passedOn, 6) << shell;
    // Plain programs keep their key.
    EXPECT_EQ(RuleFor("git probe"), "bash:git");
  }
}

}  // namespace
}  // namespace lumivar
