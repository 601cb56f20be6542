/*
 * Computes an upper bound on match length in one left-to-right pass of recursive descent, without
 * compiling the expression. Alternatives take the larger bound, sequences add and counted
 * repetitions multiply, while sums and products beyond kLargest become kUnbounded. The parser's
 * methods share the read position i_, which each leaves behind what it has read, and the flag ok_.
 * Once ok_ is false the loops stop and the result is nullopt, whatever number was reached.
 */
#include "search/regex_span.h"

#include <algorithm>
#include <cstdint>

#include "base/path_text.h"

namespace lumivar {

namespace {

// Written by hand: RE2 keeps its parsed form to itself.
constexpr size_t kUnbounded = SIZE_MAX;
constexpr size_t kLargest = size_t{1} << 30;  // past this the bound is of no use
constexpr size_t kChar = 4;                   // the longest UTF-8 character
// Groups nested deeper are left unknown: RE2 accepts any depth, and each
// level takes a few frames of this parser's stack.
constexpr int kMaxDepth = 200;

// kUnbounded is tested first because adding to SIZE_MAX would wrap; bounded operands are at most
// kLargest, so their sum cannot.
size_t plus(size_t a, size_t b) {
  if (a == kUnbounded || b == kUnbounded || a + b > kLargest) return kUnbounded;
  return a + b;
}

// The zero test guards the division below and also makes "(a+){0}" span 0 although its group is
// unbounded.
size_t times(size_t a, size_t n) {
  if (a == 0 || n == 0) return 0;
  if (a == kUnbounded || n > kLargest / a) return kUnbounded;
  return a * n;
}

class SpanParser {
 public:
  explicit SpanParser(std::string_view p) : p_(p) {}

  // alternation stops at a ")" that no group opened, so "a)b" leaves i_ at 1, short of the end,
  // and gives nullopt.
  std::optional<size_t> run() {
    const size_t n = alternation();
    if (!ok_ || i_ != p_.size() || n == kUnbounded) return std::nullopt;
    return n;
  }

 private:
  bool more() const { return i_ < p_.size(); }
  char peek() const { return p_[i_]; }
  // Moves at least one byte, so the loops calling it come to an end. A character cut off at the
  // end can carry i_ past the size; more() is then false and run returns nullopt.
  void skipChar() { i_ += std::max<size_t>(1, utf8Length(static_cast<unsigned char>(p_[i_]))); }

  size_t alternation() {
    size_t best = sequence();
    while (ok_ && more() && peek() == '|') {
      ++i_;
      best = std::max(best, sequence());
    }
    return best;
  }

  // An empty sequence spans 0, which is how "a|" gets max(4, 0) = 4.
  size_t sequence() {
    size_t total = 0;
    while (ok_ && more() && peek() != '|' && peek() != ')') total = plus(total, repeated(atom()));
    return total;
  }

  // A number of a counted repetition; nullopt (and nothing read) if none.
  std::optional<size_t> number() {
    size_t v = 0;
    const size_t from = i_;
    while (more() && peek() >= '0' && peek() <= '9') {
      // Clamping after each digit keeps a long run of digits from overflowing v, and times still
      // sees a value too large to be of use.
      v = std::min<size_t>(v * 10 + static_cast<size_t>(peek() - '0'), kLargest);
      ++i_;
    }
    if (i_ == from) return std::nullopt;
    return v;
  }

  // Applies the repetitions that follow an atom of span a. "?" leaves the bound alone, since zero
  // copies are shorter than one, and repeating something empty such as "^" stays 0. For "a{2,3}"
  // the larger count decides: 4 * 3 = 12.
  size_t repeated(size_t a) {
    while (ok_ && more()) {
      const char c = peek();
      if (c == '*' || c == '+') {
        ++i_;
        a = a == 0 ? 0 : kUnbounded;
      } else if (c == '?') {
        ++i_;
      } else if (c == '{') {
        // "{n}", "{n,}" or "{n,m}"; anything else is a literal brace.
        const size_t at = i_++;
        const std::optional<size_t> lo = number();
        std::optional<size_t> hi = lo;
        bool open = false;
        if (lo && more() && peek() == ',') {
          ++i_;
          hi = number();
          open = !hi;
        }
        if (!lo || !more() || peek() != '}') {
          // Going back to the brace lets sequence read it through atom as an ordinary character,
          // so "a{x" counts 4 + 4 + 4 = 12.
          i_ = at;
          return a;
        }
        ++i_;
        // hi is read only when open is false; it then holds the second number, or lo for "{n}".
        a = open ? (a == 0 ? 0 : kUnbounded) : times(a, *hi);
      } else {
        return a;
      }
      if (more() && peek() == '?') ++i_;  // non-greedy
    }
    return a;
  }

  size_t atom() {
    const char c = peek();
    if (c == '(') return group();
    if (c == '[') return charClass();
    if (c == '\\') return escape();
    if (c == '^' || c == '$') {
      ++i_;
      return 0;
    }
    if (c == '*' || c == '+' || c == '?') {
      ok_ = false;  // a repetition of nothing: RE2 refuses it
      return 0;
    }
    skipChar();
    return kChar;
  }

  size_t group() {
    if (depth_ == kMaxDepth) return fail();
    ++depth_;
    const size_t n = groupBody();
    --depth_;
    return n;
  }

  size_t groupBody() {
    ++i_;
    if (more() && peek() == '?') {
      ++i_;
      if (more() && peek() == 'P') {
        // A named group: the name matches nothing, so only what follows ">" counts.
        const size_t close = p_.find('>', i_);
        if (close == std::string_view::npos) return fail();
        i_ = close + 1;
      } else {
        while (more() && std::string_view("imsU-").find(peek()) != std::string_view::npos) ++i_;
        if (!more()) return fail();
        if (peek() == ')') {  // flags for the rest of the group
          // The text after "(?i)" belongs to the enclosing sequence, which reads on from here. The
          // flags need not be remembered, as kChar covers a character in either case.
          ++i_;
          return 0;
        }
        if (peek() != ':') return fail();
        ++i_;
      }
    }
    const size_t n = alternation();
    if (!more() || peek() != ')') return fail();
    ++i_;
    return n;
  }

  // Skips "{...}" after \x or \p; false when there is none.
  bool braces() {
    if (!more() || peek() != '{') return false;
    const size_t close = p_.find('}', i_);
    if (close == std::string_view::npos) {
      fail();
      return true;
    }
    i_ = close + 1;
    return true;
  }

  size_t escape() {
    ++i_;
    if (!more()) return fail();
    const char c = peek();
    ++i_;
    switch (c) {
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case 'E':
        return 0;
      case 'C':
        return 1;
      case 'x':
        if (!braces()) i_ = std::min(p_.size(), i_ + 2);
        return kChar;
      case 'p':
      case 'P':
        if (!braces() && more()) skipChar();
        return kChar;
      case 'Q': {
        size_t n = 0;
        // Inside a quote "|", "(" and "*" are plain characters, so they must not reach the other
        // methods. A quote without "\E" runs to the end of the expression.
        while (more() && p_.substr(i_, 2) != "\\E") {
          skipChar();
          n = plus(n, kChar);
        }
        if (more()) i_ += 2;
        return n;
      }
      default:
        if (c >= '0' && c <= '7') {
          while (more() && peek() >= '0' && peek() <= '7') ++i_;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
          // Steps back to the lead byte so that skipChar passes the whole character, not just its
          // first byte.
          --i_;
          skipChar();
        }
        return kChar;
    }
  }

  size_t charClass() {
    ++i_;
    if (more() && peek() == '^') ++i_;
    // A "]" right after "[" or "[^" is a member, so "[]a]" is one class.
    if (more() && peek() == ']') ++i_;
    while (more() && peek() != ']') {
      if (peek() == '\\') {
        ++i_;
        if (!more()) return fail();
        const char c = peek();
        ++i_;
        if ((c == 'x' || c == 'p' || c == 'P') && more() && peek() == '{') {
          braces();
        } else if ((c == 'p' || c == 'P') && more()) {
          skipChar();
        }
      } else if (p_.substr(i_, 2) == "[:") {
        // The name is skipped as a whole, or the "]" of "[:alpha:]" would close the class too
        // early.
        const size_t close = p_.find(":]", i_ + 2);
        if (close == std::string_view::npos) return fail();
        i_ = close + 2;
      } else {
        skipChar();
      }
    }
    if (!more()) return fail();
    ++i_;
    return kChar;
  }

  // Returns a number only so that callers can write "return fail()"; run looks at ok_ before using
  // it.
  size_t fail() {
    ok_ = false;
    return 0;
  }

  std::string_view p_;
  size_t i_ = 0;
  int depth_ = 0;
  bool ok_ = true;
};

}  // namespace

// For "ab|c{3}" the branches span 4 + 4 = 8 and 4 * 3 = 12, so the result is 12.
std::optional<size_t> maxMatchBytes(std::string_view expression) {
  return SpanParser(expression).run();
}

}  // namespace lumivar
