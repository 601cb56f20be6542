#pragma once
// Text helpers shared by the tools: one-line shortening, the head-and-tail
// collector for the output of commands, hooks and servers, white space
// (Unicode and ASCII), trimming, ASCII letter case and token checks.
//
// The free functions are pure. HeadTailBuffer (and BoundedText, built on it)
// may be written by several threads at once and read while written: every
// member takes its mutex. Neither blocks beyond that mutex, so there is
// nothing to time out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace lumivar {

// The text as one line: runs of Unicode white space become one space, format
// characters (category Cf) vanish, the ends are trimmed. A result of max or
// more characters is cut to max - 1 characters plus "…"; an empty one is
// "（空）". Invalid UTF-8 bytes count as U+FFFD each. max below 1 acts as 1.
std::string OneLine(std::string_view text, size_t max);

// Text from outside (a tool name, job id or mode from the service, a failure
// text that may carry an answer's body) echoed into a log line or an error
// message: one line of at most kEchoMax characters, so that it can neither
// grow the log without bound nor forge a line of its own. Empty stays empty.
inline constexpr size_t kEchoMax = 200;
inline std::string echoText(std::string_view text) {
  return text.empty() ? std::string() : OneLine(text, kEchoMax);
}

// Keeps the first headLimit and the last tailLimit bytes of a stream of bytes,
// whatever its length, in memory proportional to the limits; every write is
// taken whole, so a chatty writer is never blocked or failed by the bound.
// Either limit may be 0 (only a tail, only a head).
//
// The kept bytes become text by one rule: each run of invalid UTF-8 becomes
// one U+FFFD, a character that a limit cut in two included, since nothing
// else would show that bytes were lost there (dropping them could also join
// what was never adjacent). Only when nothing was dropped between head and
// tail does a character split across them stay whole.
class HeadTailBuffer {
 public:
  HeadTailBuffer(size_t headLimit, size_t tailLimit);

  // Accepts all of bytes; returns its size.
  size_t Write(std::string_view bytes);

  struct Kept {
    std::string head;     // valid UTF-8
    std::string tail;     // valid UTF-8
    int64_t dropped = 0;  // bytes left out between head and tail
  };
  Kept Result() const;
  // Head and tail joined, with nothing to mark bytes dropped between them.
  std::string Text() const;

 private:
  mutable Mutex mu_;
  const size_t headLimit_;
  const size_t tailLimit_;
  std::string head_ GUARDED_BY(mu_);  // up to headLimit_ bytes
  // The tail is tail_[tailStart_:], at most tailLimit_ bytes.
  std::string tail_ GUARDED_BY(mu_);
  size_t tailStart_ GUARDED_BY(mu_) = 0;  // dropped bytes not yet erased from tail_
  int64_t dropped_ GUARDED_BY(mu_) = 0;   // bytes dropped from the front of the tail
};

// Keeps the first h and the last h characters of a stream of bytes, whatever
// its length: a HeadTailBuffer of 4h bytes of head (h characters at most 4
// bytes each) and 8h of tail.
class BoundedText {
 public:
  explicit BoundedText(size_t half);

  // Accepts all of bytes; returns its size.
  size_t Write(std::string_view bytes) { return buffer_.Write(bytes); }

  struct Text {
    std::string text;  // valid UTF-8
    bool truncated = false;
  };
  // The kept head and tail, with a note of how many characters were left out
  // between them when anything was.
  Text Result() const;

 private:
  const size_t half_;
  HeadTailBuffer buffer_;
};

// Unicode White_Space (tab to carriage return, space, and the wide ones);
// false for -1, which stands for an invalid byte.
bool isUnicodeWhiteSpace(int32_t cp);
// Unicode White_Space trimmed from both ends; invalid bytes stay.
std::string_view trimUnicodeWhiteSpace(std::string_view s);

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage
// return.
inline bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// ASCII white space trimmed from both ends.
std::string_view trimAsciiSpace(std::string_view s);

// The text without any of the bytes in chars at its start, at its end, or at
// both ends.
std::string_view trimFront(std::string_view s, std::string_view chars);
std::string_view trimBack(std::string_view s, std::string_view chars);
std::string_view trim(std::string_view s, std::string_view chars);

inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
// A-Z, a-z or 0-9.
inline bool isAsciiAlnum(char c) {
  return isAsciiDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// What a token may hold besides ASCII letters and digits, unless the caller
// names other punctuation.
inline constexpr std::string_view kTokenPunctuation = "_-";
// text has min to max bytes (both included), each an ASCII letter or digit
// or one of punctuation: the names and keys that go into file names, URLs
// and protocol fields unquoted.
bool isToken(std::string_view text, size_t min, size_t max,
             std::string_view punctuation = kTokenPunctuation);

// A-Z mapped to a-z; every other byte stays.
inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
// Equal when A-Z and a-z are taken as the same.
bool asciiEqualFold(std::string_view a, std::string_view b);

// The text without a leading UTF-8 byte-order mark, which says nothing in
// UTF-8 and which some writers add.
inline std::string_view withoutUTF8BOM(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// The bytes as valid UTF-8: each run of invalid bytes becomes one U+FFFD.
std::string toValidUtf8(std::string_view bytes);

}  // namespace lumivar
