/*
 * Turns script text into a tree of statements and expressions, or into one error string for the
 * first problem met. The text is cut into physical lines, and a line is split into tokens just
 * before it is parsed. LineParser reads expressions within a single line, while Compiler recurses
 * over lines to nest blocks and keeps the position that both the parsing and the error's line
 * number depend on. Problems at any depth are thrown as SyntaxError and become text only in
 * compile.
 */
#include <cstdlib>
#include <string_view>
#include <utility>

#include "fakes/applescript.h"
#include "fakes/applescript_program.h"

namespace lumivar::sim {

namespace {

// Holds the message without its final period, line number or code, since compile adds all three.
// It must not leave compile, whose handler is the only one that knows this type.
struct SyntaxError {
  std::string message;
};

// For a string, text is the content with escapes already decoded and without quotes. For a number,
// text keeps the digits as written, including the minus, so that errors can quote them.
struct Token {
  enum Kind { kWord, kString, kNumber, kPunct } kind = kWord;
  std::string text;  // words lower-cased: AppleScript ignores their case
  long long number = 0;
};

// Throws SyntaxError on the first character it can't place. A blank line gives an empty vector,
// which is how the compiler recognises lines to skip.
std::vector<Token> tokenize(std::string_view line) {
  std::vector<Token> out;
  size_t i = 0;
  auto isWordChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '"') {
      std::string s;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        // A backslash that is the last character of the line has nothing to escape. It is kept as
        // is, and the loop then ends with the string still open, so the error below is raised.
        if (d == '\\' && i < line.size()) {
          const char e = line[i++];
          switch (e) {
            case 'n':
              d = '\n';
              break;
            case 't':
              d = '\t';
              break;
            case 'r':
              d = '\r';
              break;
            case '"':
              d = '"';
              break;
            case '\\':
              d = '\\';
              break;
            default:
              throw SyntaxError{"Expected “\"” but found unknown token"};
          }
        }
        s.push_back(d);
      }
      // Lines are split before they get here, so a string can't continue on the next line.
      if (!closed) throw SyntaxError{"Expected “\"” but found end of script"};
      out.push_back({Token::kString, std::move(s)});
    } else if ((c >= '0' && c <= '9') ||
               (c == '-' && i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9')) {
      // The minus belongs to the number only when a digit follows directly, so "-128" is one token
      // while a lone "-" ends in the error branch. Starting at i + 1 steps over that sign or the
      // first digit. A value too large for long long is clamped by strtoll, not rejected.
      size_t j = i + 1;
      while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
      const std::string digits(line.substr(i, j - i));
      out.push_back({Token::kNumber, digits, std::strtoll(digits.c_str(), nullptr, 10)});
      i = j;
    } else if (isWordChar(c)) {
      // Digits are tested earlier, so a word can't start with one: "2nd" becomes the number 2
      // followed by the word "nd".
      size_t j = i;
      while (j < line.size() && isWordChar(line[j])) ++j;
      out.push_back({Token::kWord, asciiLower(std::string(line.substr(i, j - i)))});
      i = j;
    } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == ',') {
      out.push_back({Token::kPunct, std::string(1, c)});
      ++i;
    } else {
      // Operators (&, =, ¬ ...) and comments are outside the simulated part.
      size_t j = i + 1;
      while (j < line.size() && (static_cast<unsigned char>(line[j]) & 0xC0) == 0x80) ++j;
      // The loop above takes in the UTF-8 continuation bytes (10xxxxxx), so the message quotes a
      // whole character. For "¬", bytes C2 AC, it takes two bytes instead of cutting the character
      // in half.
      throw SyntaxError{"A unknown token can’t go here: “" + std::string(line.substr(i, j - i)) +
                        "”"};
    }
  }
  return out;
}

// Words that never name a variable in the simulated part.
bool reserved(const std::string& w) {
  // Entries must be lower case, because they are compared with lower-cased tokens. Words that
  // matter only after another word, such as "path", "folder" or "title", are absent and stay
  // usable as variable names.
  static const char* const kWords[] = {
      "if",      "then",   "else",    "end",    "set",   "to",       "return", "repeat",  "try",
      "on",      "error",  "is",      "not",    "of",    "with",     "item",   "button",  "buttons",
      "default", "cancel", "display", "choose", "posix", "activate", "tell",   "returned"};
  for (const char* k : kWords) {
    if (w == k) return true;
  }
  return false;
}

// A cursor over the tokens of one line. The peek methods leave it in place, the take methods
// returning bool move it only on a match, and the expect methods throw when the token differs.
// Alternatives can therefore be tried in turn without backing up.
class LineParser {
 public:
  explicit LineParser(std::vector<Token> t) : t_(std::move(t)) {}

  bool atEnd() const { return at_ >= t_.size(); }
  // The bounds check covers the lookahead too, so asking for the second word of a pair at the end
  // of a line is simply false.
  bool peekWord(std::string_view w, size_t ahead = 0) const {
    return at_ + ahead < t_.size() && t_[at_ + ahead].kind == Token::kWord &&
           t_[at_ + ahead].text == w;
  }
  bool peekPunct(std::string_view p) const {
    return !atEnd() && t_[at_].kind == Token::kPunct && t_[at_].text == p;
  }
  void expectWord(std::string_view w) {
    if (!peekWord(w)) fail("Expected “" + std::string(w) + "”");
    ++at_;
  }
  void expectPunct(std::string_view p) {
    if (!peekPunct(p)) fail("Expected “" + std::string(p) + "”");
    ++at_;
  }
  bool takeWord(std::string_view w) {
    if (!peekWord(w)) return false;
    ++at_;
    return true;
  }
  // The name comes back lower-cased, which makes variables ignore case: "set Answer to 1" and a
  // later "answer" share one key.
  std::string takeName() {
    if (atEnd() || t_[at_].kind != Token::kWord || reserved(t_[at_].text)) {
      fail("Expected variable name");
    }
    return t_[at_++].text;
  }
  long long takeNumber() {
    if (atEnd() || t_[at_].kind != Token::kNumber) fail("Expected a number");
    return t_[at_++].number;
  }
  void expectEnd() {
    if (!atEnd()) fail("Expected end of line");
  }
  // Quotes the token at the cursor, so call it before moving past the offending token. A string
  // gets its quotes back to tell "then" the text from then the word.
  [[noreturn]] void fail(const std::string& what) const {
    const std::string found = atEnd()
                                  ? "end of line"
                                  : (t_[at_].kind == Token::kString ? "“\"" + t_[at_].text + "\"”"
                                                                    : "“" + t_[at_].text + "”");
    throw SyntaxError{what + " but found " + found};
  }

  // At most one comparison is read, with a primary on each side. In "a is b is c" the second "is"
  // is left over and the caller rejects it; parentheses are needed to compare the result of a
  // comparison.
  Expr expr() {
    Expr left = primary();
    if (!takeWord("is")) return left;
    Expr cmp;
    cmp.op = takeWord("not") ? Expr::isNot : Expr::is;
    cmp.kids.push_back(std::move(left));
    cmp.kids.push_back(primary());
    return cmp;
  }

  // Operands of the prefix forms are primaries too, so they bind tighter than "is": "item 1 of
  // argv is "x"" compares the item, not argv. Two-word forms are matched as pairs, and whatever
  // matches none of them must be a variable name.
  Expr primary() {
    if (atEnd()) fail("Expected expression");
    const Token& t = t_[at_];
    Expr e;
    if (t.kind == Token::kString) {
      e.op = Expr::text;
      e.value = t.text;
      ++at_;
      return e;
    }
    if (t.kind == Token::kNumber) {
      e.op = Expr::integer;
      e.number = t.number;
      ++at_;
      return e;
    }
    if (peekPunct("(")) {
      ++at_;
      // Parentheses lead back to the full grammar, so a comparison can be used where only a
      // primary is accepted.
      e = expr();
      expectPunct(")");
      return e;
    }
    if (peekPunct("{")) {
      ++at_;
      e.op = Expr::list;
      // "{}" is a valid empty list. After a comma another expression is required, so "{1,}" fails.
      if (!peekPunct("}")) {
        e.kids.push_back(expr());
        while (peekPunct(",")) {
          ++at_;
          e.kids.push_back(expr());
        }
      }
      expectPunct("}");
      return e;
    }
    if (takeWord("item")) {
      e.op = Expr::item;
      // The container is itself a primary, so "item 1 of item 2 of x" nests to the right: item 2
      // of x is taken first, then its item 1.
      e.kids.push_back(primary());
      expectWord("of");
      e.kids.push_back(primary());
      return e;
    }
    if (peekWord("button") && peekWord("returned", 1)) {
      at_ += 2;
      expectWord("of");
      e.op = Expr::buttonReturned;
      e.kids.push_back(primary());
      return e;
    }
    if (peekWord("posix") && peekWord("path", 1)) {
      at_ += 2;
      expectWord("of");
      e.op = Expr::posixPath;
      e.kids.push_back(primary());
      return e;
    }
    if (peekWord("posix") && peekWord("file", 1)) {
      at_ += 2;
      e.op = Expr::posixFile;
      e.kids.push_back(primary());
      return e;
    }
    if (peekWord("display") && peekWord("dialog", 1)) {
      at_ += 2;
      e.op = Expr::displayDialog;
      e.kids.push_back(primary());
      params(e, {"title", "buttons", "default", "cancel", "icon"});
      return e;
    }
    if (peekWord("display") && peekWord("notification", 1)) {
      at_ += 2;
      e.op = Expr::displayNotification;
      e.kids.push_back(primary());
      params(e, {"title"});
      return e;
    }
    if (peekWord("choose") && peekWord("folder", 1)) {
      at_ += 2;
      e.op = Expr::chooseFolder;
      params(e, {"prompt", "location"});
      return e;
    }
    e.op = Expr::variable;
    e.value = takeName();
    return e;
  }

 private:
  // The labelled parameters of a command, in any order, each at most once.
  void params(Expr& e, std::vector<std::string> allowed) {
    // Stops at the first token that starts no label and leaves it for the caller, for example a
    // ")" or "then" after the command. The keys are short names: "default button" is stored as
    // "default" and "default location" as "location".
    for (;;) {
      std::string name;
      if (peekWord("with") && peekWord("title", 1)) {
        name = "title";
      } else if (peekWord("with") && peekWord("icon", 1)) {
        name = "icon";
      } else if (peekWord("with") && peekWord("prompt", 1)) {
        name = "prompt";
      } else if (peekWord("buttons")) {
        name = "buttons";
      } else if (peekWord("default") && peekWord("button", 1)) {
        name = "default";
      } else if (peekWord("cancel") && peekWord("button", 1)) {
        name = "cancel";
      } else if (peekWord("default") && peekWord("location", 1)) {
        name = "location";
      } else {
        return;
      }
      bool ok = false;
      for (const auto& a : allowed) ok = ok || a == name;
      // A label that belongs to another command and a repeated label are reported alike, with the
      // cursor still on the label.
      if (!ok || e.params.count(name)) fail("Expected end of line");
      // "buttons" is a label of one word; the other labels have two.
      at_ += name == "buttons" ? 1 : 2;
      // These bare words would otherwise parse as variables and fail at run time as undefined.
      // They are stored as a text expression, Expr's default op, with the word as its value.
      if (name == "icon" && !atEnd() && t_[at_].kind == Token::kWord &&
          (t_[at_].text == "caution" || t_[at_].text == "note" || t_[at_].text == "stop")) {
        Expr icon;
        icon.value = t_[at_++].text;
        e.params.emplace(name, std::move(icon));
      } else {
        e.params.emplace(name, primary());
      }
    }
  }

  std::vector<Token> t_;
  size_t at_ = 0;
};

// Recursive descent over lines. next_ is the first line not yet consumed, and a method that only
// looks at a line leaves next_ alone so that its caller can read the line again.
class Compiler {
 public:
  explicit Compiler(const std::vector<std::string>& lines) {
    // osascript joins its -e lines with line ends.
    for (const auto& l : lines) {
      // Line numbers in errors count these pieces, not the elements passed in: "a\nb" counts as
      // two lines, and an empty element still counts as one.
      size_t at = 0;
      for (;;) {
        const size_t nl = l.find('\n', at);
        lines_.push_back(l.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
    }
  }

  Script::Program program() {
    Script::Program p;
    skipBlank();
    bool handler = false;
    if (next_ < lines_.size()) {
      // Only a look ahead: when this is not "on run", next_ has not moved and block() reads the
      // same line again as a statement.
      LineParser first(lineAt(next_));
      if (first.peekWord("on") && first.peekWord("run", 1)) {
        first.takeWord("on");
        first.takeWord("run");
        handler = true;
        if (!first.atEnd()) p.argvName = first.takeName();
        first.expectEnd();
        ++next_;
        p.body = block();
        closing("run");
        skipBlank();
      }
    }
    if (!handler) p.body = block();
    // Without a handler, block() also stops at a stray "end", "else" or "on"; after a handler, any
    // further statement lands here. Both are errors, as nothing may follow the body.
    if (next_ < lines_.size()) {
      LineParser rest(lineAt(next_));
      rest.fail("Expected end of script");
    }
    return p;
  }

  // The line being read, from 1, for the error.
  int line() const { return static_cast<int>(reading_) + 1; }

 private:
  std::vector<Token> lineAt(size_t i) {
    // Set before tokenizing, so that a failure inside tokenize is reported for this line. When an
    // "end" is missing, it still names the last line read.
    reading_ = i;
    return tokenize(lines_[i]);
  }
  void skipBlank() {
    while (next_ < lines_.size() && lineAt(next_).empty()) ++next_;
  }

  // Lines up to one that ends or divides the enclosing block (end, else,
  // on error), which is left for the caller.
  std::vector<Stmt> block() {
    std::vector<Stmt> out;
    for (;;) {
      skipBlank();
      if (next_ >= lines_.size()) return out;
      LineParser p(lineAt(next_));
      if (p.peekWord("end") || p.peekWord("else") || p.peekWord("on")) return out;
      // The statement's own line is consumed before it is parsed, because a nested block() inside
      // statement() starts reading at next_.
      ++next_;
      out.push_back(statement(p, true));
    }
  }

  // "end" or "end <kind>" on the next line.
  void closing(const std::string& kind) {
    // A bare "end" closes any kind of block, but a named one must match: "end if" where a repeat
    // is open fails with Expected “repeat”.
    skipBlank();
    if (next_ >= lines_.size()) throw SyntaxError{"Expected “end” but found end of script"};
    LineParser p(lineAt(next_));
    p.expectWord("end");
    if (!p.atEnd()) p.expectWord(kind);
    p.expectEnd();
    ++next_;
  }

  // p stands on the first word of the statement. blockAllowed is false for the statement after
  // "then" on the same line, which has to fit on that line; a nested one-line if is still accepted
  // there.
  Stmt statement(LineParser& p, bool blockAllowed) {
    Stmt s;
    if (p.takeWord("activate")) {
      s.op = Stmt::activate;
    } else if (p.takeWord("set")) {
      s.op = Stmt::set;
      s.name = p.takeName();
      p.expectWord("to");
      s.e = p.expr();
    } else if (p.takeWord("return")) {
      s.op = Stmt::ret;
      if (!p.atEnd()) s.e = p.expr();
    } else if (p.takeWord("if")) {
      s.op = Stmt::ifThen;
      s.e = p.expr();
      p.expectWord("then");
      if (!p.atEnd()) {
        // The inner statement has already checked for the end of the line. This form takes neither
        // an else nor an "end if".
        s.body.push_back(statement(p, false));
        return s;
      }
      if (!blockAllowed) p.fail("Expected end of line");
      s.body = block();
      // elseLine() consumes the else line only if there is one, so closing() sees the right line
      // in both cases. A second else is not an "end" and fails there.
      if (elseLine()) s.other = block();
      closing("if");
      return s;
    } else if (p.peekWord("repeat")) {
      p.takeWord("repeat");
      if (!blockAllowed) p.fail("Expected end of line");
      p.expectEnd();
      s.op = Stmt::repeatLoop;
      s.body = block();
      closing("repeat");
      return s;
    } else if (p.peekWord("try")) {
      p.takeWord("try");
      if (!blockAllowed) p.fail("Expected end of line");
      p.expectEnd();
      s.op = Stmt::tryBlock;
      s.body = block();
      skipBlank();
      // Without an "on error" line the handler stays empty, and the errors caught are dropped. "on
      // error number -128" sets errorNumber to -128; a plain "on error" leaves it unset, which
      // catches all script errors. "on error msg" is rejected by expectEnd.
      if (next_ < lines_.size()) {
        LineParser h(lineAt(next_));
        if (h.takeWord("on")) {
          h.expectWord("error");
          if (h.takeWord("number")) s.errorNumber = h.takeNumber();
          h.expectEnd();
          ++next_;
          s.other = block();
        }
      }
      closing("try");
      return s;
    } else {
      s.op = Stmt::expr;
      s.e = p.expr();
    }
    p.expectEnd();
    return s;
  }

  bool elseLine() {
    skipBlank();
    if (next_ >= lines_.size()) return false;
    LineParser p(lineAt(next_));
    if (!p.takeWord("else")) return false;
    p.expectEnd();  // "else if" is outside the simulated part
    ++next_;
    return true;
  }

  std::vector<std::string> lines_;
  size_t next_ = 0;
  size_t reading_ = 0;
};

}  // namespace

// The compiler is built outside the try block so that the handler can still ask it for the line.
// An unclosed string on the second line gives "2: syntax error: Expected “"” but found end of
// script. (-2741)".
Compiled compile(const std::vector<std::string>& lines) {
  Compiler c(lines);
  try {
    return {Script(std::make_shared<Script::Program>(c.program())), ""};
  } catch (const SyntaxError& e) {
    return {std::nullopt, std::to_string(c.line()) + ": syntax error: " + e.message + ". (-2741)"};
  }
}

}  // namespace lumivar::sim
