/*
 * Runs a compiled script by walking its statement tree directly, computing values and sending
 * dialogs to the host. Variables and the latest result live in the Interpreter, which run creates
 * afresh for a single execution. Control flow that leaves a block uses C++ exceptions: Returned
 * for a return statement and ScriptError for an AppleScript error, which try blocks may catch. run
 * turns either of them, or a normal end, into an Outcome, while other exceptions from the host
 * pass through to its caller.
 */
#include <map>
#include <string>
#include <utility>

#include "fakes/applescript.h"
#include "fakes/applescript_program.h"

namespace lumivar::sim {

namespace {

// kind decides which fields count; the others keep their defaults, which equal() relies on when it
// compares text and number together. A default-made Value is the missing value and stands for "no
// result".
struct Value {
  enum Kind { kMissing, kBoolean, kText, kInteger, kList, kReply, kAlias, kFile };
  Kind kind = kMissing;
  std::string text;      // text, the button of a reply, the path of an alias or file
  long long number = 0;  // integer, boolean
  std::vector<Value> items;

  Value() = default;
  Value(Kind k, std::string t = {}, long long n = 0) : kind(k), text(std::move(t)), number(n) {}
  static Value ofText(std::string s) { return {kText, std::move(s)}; }
};

// How osascript prints a value (its default, human-readable form).
std::string shown(const Value& v) {
  switch (v.kind) {
    case Value::kMissing:
      return "missing value";
    case Value::kBoolean:
      return v.number ? "true" : "false";
    case Value::kText:
      return v.text;
    case Value::kInteger:
      return std::to_string(v.number);
    case Value::kReply:
      return "button returned:" + v.text;
    case Value::kAlias:
      return "alias " + v.text;
    case Value::kFile:
      return "file " + v.text;
    case Value::kList: {
      std::string out;
      // Nested lists are flattened in print: {1, {2, 3}} shows as "1, 2, 3". literal() keeps the
      // braces.
      for (size_t i = 0; i < v.items.size(); ++i) out += (i ? ", " : "") + shown(v.items[i]);
      return out;
    }
  }
  return "";
}

// As in source: what error messages quote.
std::string literal(const Value& v) {
  if (v.kind == Value::kText) return "\"" + v.text + "\"";
  if (v.kind == Value::kList) {
    std::string out = "{";
    for (size_t i = 0; i < v.items.size(); ++i) out += (i ? ", " : "") + literal(v.items[i]);
    return out + "}";
  }
  return shown(v);
}

bool asciiEqualFold(const std::string& a, const std::string& b) {
  return asciiLower(a) == asciiLower(b);
}

// Values of different kinds are never equal, and nothing is converted: 1 is "1" gives false. Lists
// compare item by item, so texts inside them ignore case too, while paths and button replies must
// match exactly.
bool equal(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    // Text comparisons ignore case, AppleScript's default.
    case Value::kText:
      return asciiEqualFold(a.text, b.text);
    case Value::kList:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (!equal(a.items[i], b.items[i])) return false;
      }
      return true;
    default:
      return a.text == b.text && a.number == b.number;
  }
}

// Thrown by a return statement to leave any depth of if, repeat and try at once. It is
// deliberately unrelated to ScriptError, so a script's "on error" can't catch it.
struct Returned {
  Value value;
};

class Interpreter {
 public:
  explicit Interpreter(DialogHost& host) : host_(host) {}
  // One flat scope for the whole script. Keys are the lower-cased names made by the compiler, so a
  // variable set inside a block stays visible after it.
  std::map<std::string, Value> vars;
  // Value of the last expression or set statement, used as the output when the script ends without
  // a return. Conditions don't change it.
  Value result;

  void exec(const std::vector<Stmt>& body) {
    for (const Stmt& s : body) exec(s);
  }

 private:
  [[noreturn]] static void raise(int number, std::string message) {
    throw ScriptError{number, std::move(message)};
  }

  // Only text and integers convert, so 5 becomes "5"; lists, booleans and paths raise -1700. what
  // serves only the error message.
  std::string textOf(const Value& v, const char* what) {
    if (v.kind == Value::kText) return v.text;
    if (v.kind == Value::kInteger) return std::to_string(v.number);
    raise(-1700, "Can’t make " + literal(v) + " into type text (" + what + ").");
  }

  // A button given by its number (from 1) or its title.
  std::string buttonOf(const Value& v, const std::vector<std::string>& buttons) {
    // The result is always the title as spelled in buttons, so the host can compare exactly. With
    // {"Cancel", "OK"}, 2 and "ok" both give "OK", while 0 and 3 raise the error.
    if (v.kind == Value::kInteger) {
      if (v.number >= 1 && static_cast<size_t>(v.number) <= buttons.size()) {
        return buttons[static_cast<size_t>(v.number - 1)];
      }
    } else if (v.kind == Value::kText) {
      for (const auto& b : buttons) {
        if (asciiEqualFold(b, v.text)) return b;
      }
    }
    raise(-50, "Parameter error.");
  }

  void exec(const Stmt& s) {
    switch (s.op) {
      case Stmt::activate:
        return;
      case Stmt::expr:
        result = eval(*s.e);
        return;
      case Stmt::set:
        result = eval(*s.e);
        vars[s.name] = result;
        return;
      case Stmt::ret:
        // A bare return carries the missing value, which run prints as nothing.
        throw Returned{s.e ? eval(*s.e) : Value{}};
      case Stmt::ifThen: {
        const Value c = eval(*s.e);
        // Nothing is coerced to a condition: an integer or the text "true" raises instead of
        // counting as true.
        if (c.kind != Value::kBoolean)
          raise(-1700, "Can’t make " + literal(c) + " into type boolean.");
        exec(c.number ? s.body : s.other);
        return;
      }
      // The loop has no exit condition. It ends only through an exception: a return, a script
      // error or a failure thrown by the host.
      case Stmt::repeatLoop:
        while (true) exec(s.body);
        return;
      case Stmt::tryBlock:
        try {
          exec(s.body);
        } catch (const ScriptError& e) {
          // An error with another number goes on to the next enclosing try, so a handler for -128
          // lets a -1700 through. Variables set before the error keep their values.
          if (s.errorNumber && *s.errorNumber != e.number) throw;
          // An error raised in the handler is outside this try and also goes outwards.
          exec(s.other);
        }
        return;
    }
  }

  Value eval(const Expr& e) {
    switch (e.op) {
      case Expr::text:
        return Value::ofText(e.value);
      case Expr::integer:
        return {Value::kInteger, "", e.number};
      case Expr::variable: {
        auto it = vars.find(e.value);
        if (it == vars.end()) raise(-2753, "The variable " + e.value + " is not defined.");
        return it->second;
      }
      case Expr::list: {
        Value v{Value::kList};
        for (const Expr& k : e.kids) v.items.push_back(eval(k));
        return v;
      }
      case Expr::item: {
        const Value index = eval(e.kids[0]);
        const Value of = eval(e.kids[1]);
        const auto n = static_cast<long long>(of.items.size());
        if (of.kind == Value::kList && index.kind == Value::kInteger) {
          // Negative indexes count from the end: with n = 3, -1 gives 3 - 1 + 1 = 3, the last
          // item, and -4 gives 0, which is out of range. A container that is not a list has n = 0
          // and raises below.
          long long i = index.number > 0 ? index.number : n + index.number + 1;
          if (index.number != 0 && i >= 1 && i <= n) return of.items[static_cast<size_t>(i - 1)];
        }
        raise(-1728, "Can’t get item " + shown(index) + " of " + literal(of) + ".");
      }
      case Expr::buttonReturned: {
        const Value r = eval(e.kids[0]);
        if (r.kind != Value::kReply)
          raise(-1728, "Can’t get button returned of " + literal(r) + ".");
        return Value::ofText(r.text);
      }
      case Expr::posixPath: {
        const Value f = eval(e.kids[0]);
        if (f.kind == Value::kFile) return Value::ofText(f.text);
        if (f.kind == Value::kAlias) {
          // A folder's POSIX path ends with "/", as macOS gives it.
          return Value::ofText(f.text.ends_with('/') ? f.text : f.text + "/");
        }
        raise(-1728, "Can’t get POSIX path of " + literal(f) + ".");
      }
      case Expr::posixFile:
        return {Value::kFile, textOf(eval(e.kids[0]), "POSIX file")};
      case Expr::is:
      case Expr::isNot: {
        const bool same = equal(eval(e.kids[0]), eval(e.kids[1]));
        // True when the operator agrees with the outcome: "is" with equal values, or "is not" with
        // different ones, where false == false gives 1.
        return {Value::kBoolean, "", (e.op == Expr::is) == same ? 1 : 0};
      }
      case Expr::displayDialog:
        return dialog(e);
      case Expr::chooseFolder: {
        FolderRequest r;
        if (auto* p = param(e, "prompt")) r.prompt = textOf(eval(*p), "prompt");
        if (auto* p = param(e, "location")) {
          const Value loc = eval(*p);
          // A plain text path is refused, so the script has to wrap it as POSIX file "…".
          if (loc.kind != Value::kFile && loc.kind != Value::kAlias)
            raise(-1700, "Can’t make " + literal(loc) + " into type alias.");
          r.defaultLocation = loc.text;
        }
        return {Value::kAlias, host_.chooseFolder(r)};
      }
      case Expr::displayNotification: {
        const std::string text = textOf(eval(e.kids[0]), "notification");
        std::optional<std::string> title;
        if (auto* p = param(e, "title")) title = textOf(eval(*p), "title");
        // The result is the missing value, so a script whose last statement is a notification
        // prints nothing.
        host_.displayNotification(text, title);
        return {};
      }
    }
    return {};
  }

  // Null means the label was not given, which lets callers tell an absent parameter from an empty
  // one. The pointer refers into the program and is valid as long as the script is.
  static const Expr* param(const Expr& e, const std::string& name) {
    auto it = e.params.find(name);
    return it == e.params.end() ? nullptr : &it->second;
  }

  Value dialog(const Expr& e) {
    DialogRequest r;
    r.text = textOf(eval(e.kids[0]), "dialog text");
    if (auto* p = param(e, "title")) r.title = textOf(eval(*p), "title");
    if (auto* p = param(e, "buttons")) {
      const Value b = eval(*p);
      // A dialog takes one to three buttons. With its own buttons and no "cancel button",
      // cancelButton stays empty, even if one of them is titled "Cancel".
      if (b.kind != Value::kList || b.items.empty() || b.items.size() > 3)
        raise(-50, "Parameter error.");
      for (const Value& v : b.items) r.buttons.push_back(textOf(v, "button"));
    } else {
      // Without buttons the dialog has Cancel and OK, OK the default.
      r.buttons = {"Cancel", "OK"};
      r.cancelButton = "Cancel";
      if (!param(e, "default")) r.defaultButton = "OK";
    }
    // Has to follow the filling of r.buttons, since a number or title is looked up there.
    if (auto* p = param(e, "default")) r.defaultButton = buttonOf(eval(*p), r.buttons);
    if (auto* p = param(e, "cancel")) r.cancelButton = buttonOf(eval(*p), r.buttons);
    if (auto* p = param(e, "icon")) {
      // The words caution, note and stop arrive as text expressions and are used directly; other
      // forms are evaluated, so an icon number becomes its digits.
      r.icon = p->op == Expr::text ? p->value : textOf(eval(*p), "icon");
    }
    // A cancelled dialog gives no reply: the host throws ScriptError from here, and the enclosing
    // try blocks get it first.
    return {Value::kReply, host_.displayDialog(r)};
  }

  DialogHost& host_;
};

}  // namespace

Outcome run(const Script& script, const std::vector<std::string>& argv, DialogHost& host) {
  Interpreter in(host);
  const Script::Program& p = script.program();
  // Without a parameter name argv is ignored. Arguments are bound as text even when they look like
  // numbers, so "3" is not equal to the integer 3.
  if (p.argvName) {
    Value args{Value::kList};
    for (const auto& a : argv) args.items.push_back(Value::ofText(a));
    in.vars[*p.argvName] = std::move(args);
  }
  Value out;
  try {
    in.exec(p.body);
    out = in.result;
  } catch (const Returned& r) {
    out = r.value;
  } catch (const ScriptError& e) {
    // Reached only by errors that no try block caught, for example "execution error: User
    // canceled. (-128)". Results computed before the error are dropped.
    return {false, "", "execution error: " + e.message + " (" + std::to_string(e.number) + ")"};
  }
  // No result prints nothing; anything else one line.
  return {true, out.kind == Value::kMissing ? "" : shown(out) + "\n", ""};
}

}  // namespace lumivar::sim
