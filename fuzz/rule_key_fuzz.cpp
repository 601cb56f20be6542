// RuleFor on any text: it never crashes, an exact key holds the command
// itself, and a program key names only a literal program name, A-Z folded.
// A program key must also be what a shell reading the command would run: the
// first word, found here on its own (unquoted up to a blank, or one whole
// quoted text), holds no character that the shell would expand or take as
// syntax, is no reserved word or modifier, and its last path element is the
// name.
// Nor may any later word make the shell run code: no "$" or backquote
// anywhere, no control character but the tab, every parenthesis inside
// quotes, every quote closed, and no backslash that could end a quote early.
// A plain word made from the input must always give its own program key.
//
// Input: any bytes, taken as a command line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/shell_script.h"

using namespace lumivar;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Checks the program key's name against the command's first word.
void checkFirstWord(std::string_view command, std::string_view name) {
  while (!command.empty() && (blank(command.front()) || command.front() == '\n')) {
    command.remove_prefix(1);
  }
  check(!command.empty());
  std::string_view word;
  size_t after = 0;
  const char q = command.front();
  if (q == '\'' || q == '"') {
    const size_t close = command.find(q, 1);
    check(close != std::string_view::npos);
    word = command.substr(1, close - 1);
    after = close + 1;
  } else {
    after = std::min(command.size(), command.find_first_of(" \t\n"));
    word = command.substr(0, after);
    // Words bash or zsh read as syntax or as a modifier of the next word
    // (A-Z as they stand).
    for (std::string_view w :
         {"case",    "coproc", "do",      "done",     "elif",  "else",  "end",       "esac",
          "fi",      "for",    "foreach", "function", "if",    "in",    "nocorrect", "noglob",
          "repeat",  "select", "then",    "time",     "until", "while", "-",         "builtin",
          "command", "exec",   "eval",    "source",   "."}) {
      check(word != w);
    }
  }
  // A line feed can only be the command's last character here.
  check(after == command.size() || blank(command[after]) || command[after] == '\n');
  // Expansions, escapes, globs, assignments, history, comments, quotes.
  for (char c : word) {
    check(std::string_view("$`\\*?[]{}~=!#'\"\n").find(c) == std::string_view::npos);
  }
  while (!word.empty() && word.back() == '/') word.remove_suffix(1);
  if (const size_t slash = word.rfind('/'); slash != std::string_view::npos) {
    word.remove_prefix(slash + 1);
  }
  check(word.size() == name.size());
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    check(name[i] == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c));
  }
}

// Checks that the words of a command with a program key are taken literally
// apart from globbing, braces and "~". Quotes are tracked without escapes:
// with no backslash next to a quote or inside double quotes, escapes cannot
// change where a quote starts or ends.
void checkPlainWords(std::string_view command) {
  // Blanks and line feeds around the command are not part of it.
  auto around = [](char c) { return blank(c) || c == '\n'; };
  while (!command.empty() && around(command.front())) command.remove_prefix(1);
  while (!command.empty() && around(command.back())) command.remove_suffix(1);
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    check(c != '$' && c != '`');
    check(static_cast<unsigned char>(c) >= 0x20 || c == '\t');
    check(c != 0x7f);
    if (quote != 0) {
      check(quote == '\'' || c != '\\');
      if (c == quote) quote = 0;
      continue;
    }
    check(c != '(' && c != ')');
    if (c == '\'' || c == '"') quote = c;
    if (c == '\\' && i + 1 < command.size()) {
      check(std::string_view("'\"\\").find(command[i + 1]) == std::string_view::npos);
    }
  }
  check(quote == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string command(reinterpret_cast<const char*>(data), size);
  const std::string key = RuleFor(command);
  if (startsWith(key, "bash:exact:")) {
    check(command.find(key.substr(11)) != std::string::npos);
  } else {
    check(startsWith(key, "bash:"));
    const std::string_view name = std::string_view(key).substr(5);
    check(!name.empty());
    checkFirstWord(command, name);
    checkPlainWords(command);
    for (char c : name) {
      // Spaces and parentheses only come from a quoted path ("/My Tool (2)/x").
      check(std::string_view("'\"\\$=*?[]~{}!#%:/\t\r\n\v\f;|&<>`").find(c) ==
            std::string_view::npos);
      check(c < 'A' || c > 'Z');
    }
  }

  // The bytes as a plain word (letters, digits, "/", ".", "-", "_").
  static constexpr std::string_view kPlain = "aZ09/.-_gitSH";
  std::string word;
  for (size_t i = 0; i < size && i < 64; ++i) word += kPlain[data[i] % kPlain.size()];
  if (word.empty()) return 0;
  std::string last = word;
  while (!last.empty() && last.back() == '/') last.pop_back();
  if (const size_t slash = last.rfind('/'); slash != std::string::npos) last.erase(0, slash + 1);
  for (char& c : last) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  const std::string plainKey = RuleFor(word + " arg");
  // "-" and "." (the only modifiers the alphabet can spell) run the next word.
  if (!last.empty() && word != "-" && word != ".") {
    check(plainKey == "bash:" + last);
  } else {
    check(startsWith(plainKey, "bash:exact:"));
  }
  return 0;
}
