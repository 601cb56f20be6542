#include "shell/shell_script.h"

#include "base/path_text.h"
#include "base/temp_file.h"
#include "base/text.h"
#include "engine/tool.h"
#include "shell/environment.h"

namespace lumivar {

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

namespace {

// Characters the shell takes literally wherever they stand in a word, so a
// word made only of them is the very name it spells. Quotes, "\\", "$",
// "=", globbing, "~", braces, "!", "#", "%" and ":" are left out.
bool plainChar(char c) {
  return isAsciiAlnum(c) || std::string_view("/._-+,@").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The only characters that separate words in a command line ("\r", "\v"
// and "\f" belong to a word).
bool blankChar(char c) { return c == ' ' || c == '\t'; }

// Words that bash or zsh (the login shell on a Mac) read as syntax or as a
// modifier of the command after them, not as the program to run: "nocorrect
// rm x" runs rm, so a rule for it must not be a rule for "nocorrect".
bool reservedWord(std::string_view word) {
  for (std::string_view w :
       {"case",    "coproc", "do",      "done",     "elif",  "else",  "end",       "esac",
        "fi",      "for",    "foreach", "function", "if",    "in",    "nocorrect", "noglob",
        "repeat",  "select", "then",    "time",     "until", "while", "-",         "builtin",
        "command", "exec",   "eval",    "source",   "."}) {
    if (asciiEqualFold(word, w)) return true;
  }
  return false;
}

// The command without the blanks and line feeds around it that change
// nothing; trailing ones stay after a backslash, which may escape them.
std::string_view trimBlanks(std::string_view command) {
  auto blankOrLine = [](char c) { return blankChar(c) || c == '\n'; };
  while (!command.empty() && blankOrLine(command.front())) command.remove_prefix(1);
  size_t end = command.size();
  while (end > 0 && blankOrLine(command[end - 1])) --end;
  if (end > 0 && command[end - 1] == '\\') return command;
  return command.substr(0, end);
}

// The first word as the program name the shell will look up, when the shell
// reads it literally: a run of plain characters, or one whole quoted text of
// plain characters and spaces with nothing glued to it. nullopt for anything
// else (an assignment, an expansion, an escape, a glob, a reserved word).
std::optional<std::string_view> programWord(std::string_view command) {
  if (command.empty()) return std::nullopt;
  const char q = command.front();
  if (q == '\'' || q == '"') {
    const size_t close = command.find(q, 1);
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    if (close + 1 < command.size() && !blankChar(command[close + 1])) return std::nullopt;
    const std::string_view word = command.substr(1, close - 1);
    for (char c : word) {
      if (!plainChar(c) && c != ' ' && c != '(' && c != ')') return std::nullopt;
    }
    return word;
  }
  size_t end = 0;
  while (end < command.size() && !blankChar(command[end])) {
    if (!plainChar(command[end])) return std::nullopt;
    ++end;
  }
  const std::string_view word = command.substr(0, end);
  if (reservedWord(word)) return std::nullopt;
  return word;
}

// Whether the shell would run nothing of the command but its program: every
// word is taken literally apart from globbing, braces and "~", none of which
// runs code. Refused: any "$" (parameter, arithmetic and prompt expansion can
// all run code, also from text a builtin re-reads inside single quotes),
// backquotes, parentheses outside quotes (process substitution in either
// shell's form, zsh glob qualifiers, extended globs), control characters, an
// unclosed quote, and backslashes that a multibyte locale could read as the
// last byte of a character, which would move where a quote ends.
bool onlyPlainWords(std::string_view command) {
  enum { kBare, kSingle, kDouble } state = kBare;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '$' || c == '`') return false;
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    switch (state) {
      case kSingle:
        if (c == '\'') state = kBare;
        break;
      case kDouble:
        if (c == '\\') return false;
        if (c == '"') state = kBare;
        break;
      case kBare:
        if (c == '(' || c == ')') return false;
        if (c == '\'') state = kSingle;
        if (c == '"') state = kDouble;
        if (c == '\\' && i + 1 < command.size()) {
          const char next = command[i + 1];
          if (next == '\'' || next == '"' || next == '\\') return false;
        }
        break;
    }
  }
  return state == kBare;
}

}  // namespace

std::string RuleFor(std::string_view command) {
  const std::string_view trimmed = trimBlanks(command);
  const std::string exact = "bash:exact:" + std::string(trimmed);
  if (trimmed.find_first_of(";|&\n<>") != std::string_view::npos || !onlyPlainWords(trimmed)) {
    return exact;
  }
  std::optional<std::string_view> word = programWord(trimmed);
  if (!word) return exact;
  while (!word->empty() && word->back() == '/') word->remove_suffix(1);
  if (const size_t slash = word->rfind('/'); slash != std::string_view::npos) {
    word->remove_prefix(slash + 1);
  }
  if (word->empty()) return exact;
  // Only A-Z are folded: the stored key folds no further, and a name that
  // differs beyond A-Z may be another program.
  std::string key = "bash:";
  for (char c : *word) key += asciiLower(c);
  return key;
}

std::string script(std::string_view command, std::string_view dir,
                   const std::optional<std::string>& cwdFile) {
  std::string out;
  if (cwdFile) {
    out += "__lumivar_cwd() { builtin pwd -P >| " + shellQuote(*cwdFile) + " 2>/dev/null; }\n";
    out += "trap __lumivar_cwd EXIT\n";
  }
  out += "builtin cd -- " + shellQuote(dir) + " 2>/dev/null || builtin cd -- \"$HOME\"\n";
  out += command;
  out += "\n";
  return out;
}

std::string writeScript(std::string_view text) {
  Expected<TempFile> file = TempFile::create(tempFolder(), "lumivar-", ".sh");
  if (!file.ok()) throw ToolError("io_error", "无法创建临时脚本：" + file.error().reason());
  Expected<void> written = file->write(text);
  if (written.ok()) written = file->close();
  if (!written.ok()) throw ToolError("io_error", "无法写入临时脚本：" + written.error().reason());
  return file->keep();
}

}  // namespace lumivar
