/*
 * Finds where values start and end in JSON text without building a tree. valueEnd does the central
 * work: the member and element walks call it to step from value to value, handing out views into
 * the caller's text, which must outlive them. Positions are byte offsets, with npos for text that
 * breaks off or has no value there. The scan finds extents and does not validate; the JSON reader
 * is used just to decode strings with escapes.
 */
#include "mcp/json_spans.h"

#include <cstring>

#include "base/json.h"

namespace lumivar::jsonspans {
namespace {

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// Just past the closing quote of the string that opens at t[i].
size_t stringEnd(std::string_view t, size_t i) {
  const char* p = t.data() + i + 1;
  const char* end = t.data() + t.size();
  const char* q = nullptr;  // the first quote at or after p
  while (p < end) {
    // Quotes and backslashes are all that matter inside a string; each is
    // searched for once, so a string of many escapes stays linear.
    if (!q || q < p) {
      q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
      if (!q) return npos;
    }
    // With no backslash before q, q closes the string. Otherwise the escape's two characters are
    // skipped, and if the second was q itself, q now lies behind p and is searched for again. In
    // "a\"b" q is first 3, p becomes 4, the next q is 5, and the result is 6.
    const char* b = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(q - p)));
    if (!b) return static_cast<size_t>(q - t.data()) + 1;
    p = b + 2;
  }
  return npos;
}

bool isStructural(char c) { return c == ',' || c == '}' || c == ']' || c == ':'; }

}  // namespace

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimSpace(std::string_view t) {
  while (!t.empty() && isSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
  return t;
}

size_t valueEnd(std::string_view t, size_t i) {
  i = skipSpace(t, i);
  if (i >= t.size()) return npos;
  const char c = t[i];
  if (c == '"') return stringEnd(t, i);
  if (c == '{' || c == '[') {
    // The opening bracket raises depth to 1 before a closing one can lower it, so the count cannot
    // wrap. Strings are jumped over whole: in {"a":"}"} the brace at 6 is ignored and the result
    // is 9.
    size_t depth = 0;
    for (size_t j = i; j < t.size();) {
      const char d = t[j];
      if (d == '"') {
        j = stringEnd(t, j);
        if (j == npos) return npos;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
      ++j;
    }
    return npos;
  }
  // A comma, colon or closing bracket here means the value is absent, as in {"a":} or after the
  // last comma of [1,].
  if (isStructural(c)) return npos;
  size_t j = i;
  while (j < t.size() && !isStructural(t[j]) && !isSpace(t[j]) && t[j] != '"' && t[j] != '{' &&
         t[j] != '[') {
    ++j;
  }
  return j;
}

// Members are reported as they are found: {"a":1,} hands out a and then returns false, so a caller
// must not rely on what it got before a false. Text after the closing brace is not looked at.
bool forEachMember(std::string_view t, const OnMember& each) {
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return false;
  i = skipSpace(t, i + 1);
  if (i < t.size() && t[i] == '}') return true;
  while (i < t.size()) {
    if (t[i] != '"') return false;
    const size_t keyEnd = stringEnd(t, i);
    if (keyEnd == npos) return false;
    // keyEnd is just past the closing quote, so both quotes are taken off: in {"id":1} i is 1,
    // keyEnd is 5 and the length 2. Escapes stay; keyText decodes them.
    const std::string_view key = t.substr(i + 1, keyEnd - i - 2);
    i = skipSpace(t, keyEnd);
    if (i >= t.size() || t[i] != ':') return false;
    const size_t start = skipSpace(t, i + 1);
    const size_t end = valueEnd(t, start);
    if (end == npos) return false;
    each(key, t.substr(start, end - start));
    i = skipSpace(t, end);
    if (i >= t.size()) return false;
    if (t[i] == '}') return true;
    if (t[i] != ',') return false;
    i = skipSpace(t, i + 1);
  }
  return false;
}

bool forEachElement(std::string_view t, const OnElement& each) {
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '[') return false;
  i = skipSpace(t, i + 1);
  if (i < t.size() && t[i] == ']') return true;
  while (i < t.size()) {
    const size_t end = valueEnd(t, i);
    if (end == npos) return false;
    each(t.substr(i, end - i));
    i = skipSpace(t, end);
    if (i >= t.size()) return false;
    if (t[i] == ']') return true;
    if (t[i] != ',') return false;
    i = skipSpace(t, i + 1);
  }
  return false;
}

std::string keyText(std::string_view rawKey) {
  if (rawKey.find('\\') == std::string_view::npos) return std::string(rawKey);
  std::optional<std::string> decoded = stringText("\"" + std::string(rawKey) + "\"");
  return decoded ? std::move(*decoded) : std::string(rawKey);
}

std::optional<std::string> stringText(std::string_view value) {
  // The size check matters for a lone quote, which is both front and back.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  const std::string_view inner = value.substr(1, value.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  const std::optional<json::Value> v = json::tryParse(value);
  const std::string* s = v ? v->asString() : nullptr;
  if (!s) return std::nullopt;
  return *s;
}

// A plain value gives 0 and {"a":[[1]]} gives 3. The loop uses no recursion, so deep text costs no
// stack; a string left open ends the scan with the depth found so far.
size_t maxDepth(std::string_view t) {
  size_t depth = 0;
  size_t deepest = 0;
  for (size_t j = 0; j < t.size();) {
    const char d = t[j];
    if (d == '"') {
      j = stringEnd(t, j);
      if (j == npos) break;
      continue;
    }
    if (d == '{' || d == '[') {
      if (++depth > deepest) deepest = depth;
    } else if ((d == '}' || d == ']') && depth > 0) {
      --depth;
    }
    ++j;
  }
  return deepest;
}

}  // namespace lumivar::jsonspans
