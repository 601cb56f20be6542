// The JSON writer: compact and indented forms, and number text.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace lumivar::json {

namespace {

// Turns a Value tree into JSON text appended to one string, and doubles into number text. Both
// marshal functions run write, which walks the tree with its own stack and passes strings and keys
// to writeString; that asks utf8Len about the non-ASCII bytes. An empty indent selects the compact
// form. Number and raw values are copied from their stored text, so the writer itself does not
// call formatDouble.
const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t utf8Len(std::string_view s, size_t i) {
  // The cast matters where char is signed: 0xC3 would compare as a negative number. Each b(i + k)
  // below is read only after n has shown that the byte exists.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  // Leads 0xC0 and 0xC1 could only start overlong forms, so they end at the final return 0, as
  // stray continuation bytes do. C3 A9 gives 2; a C3 at the end of s has n == 1 and gives 0.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 ||
        (b(i + 3) & 0xC0) != 0x80)
      return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    // F4 90 and up would encode values beyond U+10FFFF, the last code point.
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Bytes that need no escape are not copied singly: [start, i) is the pending run, and flush
// appends it in one go. Each escape must therefore flush first and then move start past the bytes
// it replaced, or text would be lost or doubled.
void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      out.push_back('\\');
      switch (c) {
        case '"':
        case '\\':
          out.push_back(static_cast<char>(c));
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        case '\b':
          out.push_back('b');
          break;
        case '\f':
          out.push_back('f');
          break;
        default:
          out.append("u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      flush();
      out.append("\\ufffd");
      // Skips a single byte, so the scan can pick up again at the next valid character. A cut-off
      // E2 82 at the end of s gives two replacement escapes.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are valid JSON but break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      start = i += 3;
      continue;
    }
    // A valid sequence stays in the pending run and is written unescaped.
    i += n;
  }
  flush();
  out.push_back('"');
}

void newline(std::string& out, std::string_view indent, int depth) {
  if (indent.empty()) return;
  out.push_back('\n');
  for (int i = 0; i < depth; ++i) out.append(indent);
}

// Writes with an explicit stack rather than recursion: values may nest
// kMaxDepth deep, more than a small thread stack holds.
void write(std::string& out, const Value& root, std::string_view indent) {
  // One container being written. One of the three pointers is set; next counts through arrays and
  // records, while objects use it. The pointers refer into the tree, which must stay unchanged
  // until write returns.
  struct Frame {
    const Array* array = nullptr;
    const Object* object = nullptr;
    const Record* record = nullptr;
    size_t next = 0;
    Object::const_iterator it{};
    int depth = 0;
  };
  std::vector<Frame> stack;
  // Writes a scalar, or opens a container and pushes its frame.
  auto open = [&](const Value& v, int depth) {
    switch (v.type()) {
      case Type::null:
        out.append("null");
        return;
      case Type::boolean:
        out.append(*v.asBool() ? "true" : "false");
        return;
      case Type::number:
        out.append(v.asNumber()->text);
        return;
      case Type::string:
        writeString(out, *v.asString());
        return;
      case Type::raw:
        out.append(v.asRaw()->text);
        return;
      case Type::array:
        out.push_back('[');
        // Only the bracket is written here; the loop below writes the elements and the closing
        // bracket.
        stack.push_back(Frame{.array = v.asArray(), .depth = depth});
        return;
      case Type::object:
        out.push_back('{');
        stack.push_back(Frame{.object = v.asObject(), .it = v.asObject()->begin(), .depth = depth});
        return;
      case Type::record:
        out.push_back('{');
        stack.push_back(Frame{.record = v.asRecord(), .depth = depth});
        return;
    }
  };
  open(root, 0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::string* key = nullptr;
    const Value* child = nullptr;
    bool first = false;
    if (f.array) {
      // Taken before next moves on. In an empty container it is still true when no child is found,
      // so the brackets close directly as [] even in the indented form.
      first = f.next == 0;
      if (f.next < f.array->size()) child = &(*f.array)[f.next++];
    } else if (f.object) {
      first = f.it == f.object->begin();
      if (f.it != f.object->end()) {
        key = &f.it->first;
        child = &f.it->second;
        ++f.it;
      }
    } else {
      first = f.next == 0;
      if (f.next < f.record->size()) {
        key = &(*f.record)[f.next].first;
        child = &(*f.record)[f.next++].second;
      }
    }
    if (!child) {
      // The closing bracket lines up with the line that opened the container, one level less than
      // its children.
      if (!first) newline(out, indent, f.depth);
      out.push_back(f.array ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (!first) out.push_back(',');
    const int depth = f.depth + 1;  // f is invalid once open pushes
    newline(out, indent, depth);
    if (key) {
      writeString(out, *key);
      out.push_back(':');
      if (!indent.empty()) out.push_back(' ');
    }
    // A scalar is finished after this call. A container is now on top of the stack, so it is
    // written whole before the next sibling of this frame.
    open(*child, depth);
  }
}

}  // namespace

std::string marshal(const Value& v) {
  std::string out;
  write(out, v, {});
  return out;
}

std::string marshalIndent(const Value& v, std::string_view indent) {
  std::string out;
  write(out, v, indent);
  return out;
}

std::string formatDouble(double d) {
  // Zero needs its own case: it is below 1e-6 and would get an exponent. -0.0 == 0 holds too, so
  // signbit keeps the sign.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // Plain notation for ordinary magnitudes, exponent form for the rest, as
  // JavaScript and the service print numbers.
  double a = std::fabs(d);
  // Ample for the fixed form: 17 digits behind "-0.00000" make 25 characters.
  char buf[64];
  std::to_chars_result r;
  // Without a precision, to_chars gives the shortest digits that read back as d. 1e21 itself takes
  // the exponent form, and so does NaN, since it fails both comparisons.
  if (a < 1e21 && a >= 1e-6) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // 1e-07 → 1e-7, as JavaScript writes exponents.
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    if (e != std::string::npos) {
      std::string mant = s.substr(0, e);
      char sign = s[e + 1];
      // to_chars writes a sign and at least two exponent digits, so digits is not empty: 2.5e-09
      // splits into "2.5", '-' and "09".
      std::string digits = s.substr(e + 2);
      while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
      return mant + "e" + (sign == '-' ? "-" : "+") + digits;
    }
    // Infinity and NaN end up here, as their text has no 'e'.
    return s;
  }
  return std::string(buf, r.ptr);
}

}  // namespace lumivar::json
