/*
 * Reads typed values from a tool's JSON arguments in two styles. The Read* methods return false on
 * a wrong type and leave `out` alone, while the other accessors throw a ToolError whose message
 * names the key. Both find their value through present, which treats a missing key and a JSON null
 * alike. Numeric accessors then convert with number and, except for Seconds, round to integers.
 */
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "engine/tool.h"

namespace lumivar {

namespace {

constexpr const char* kInvalid = "invalid_arguments";

// Being noreturn lets accessors such as Required end in a call to it without a return statement.
[[noreturn]] void fail(std::string message) { throw ToolError(kInvalid, std::move(message)); }

// `rest` brings its own leading space: "path" and " 应该是文字。" give "参数 path 应该是文字。".
std::string about(std::string_view key, std::string_view rest) {
  std::string m = "参数 ";
  m.append(key);
  m.append(rest);
  return m;
}

// Shortest decimal text in plain notation: 600 → "600", 0.5 → "0.5".
std::string plainDecimal(double d) {
  char buf[400];  // the longest plain double is about 330 characters
  // The fixed format avoids exponents, so 1e21 is written as 1 and 21 zeros. to_chars adds no
  // terminator; the length comes from r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Rounds halves away from zero. Values beyond the 64-bit range have no
// integer form; they report nullopt so the caller can decide.
std::optional<int64_t> roundToInt(double d) {
  double r = std::round(d);
  // 2^63 is exactly representable; every double below it converts safely.
  constexpr double kLimit = 9223372036854775808.0;
  // The bounds differ because -2^63 fits in int64_t and 2^63 does not. Casting an unfit double
  // would be undefined behaviour.
  if (r >= kLimit || r < -kLimit) return std::nullopt;
  return static_cast<int64_t>(r);
}

// Like roundToInt, but saturates at the 64-bit bounds, so a far-out value
// stays far out instead of wrapping.
int64_t roundSaturating(double d) {
  if (auto i = roundToInt(d)) return *i;
  // Reached only for values out of range, so the sign alone picks the bound: -1e300 becomes
  // INT64_MIN.
  return d > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

Result failureResult(std::string_view code, std::string_view message) {
  json::Object o;
  o.emplace("ok", false);
  o.emplace("code", std::string(code));
  o.emplace("error", std::string(message));
  return Result(std::move(o));
}

std::optional<double> number(const json::Value& v) { return v.toDouble(); }

// Anything but an object becomes an empty one, so each key then reads as absent instead of raising
// an error.
Args::Args(json::Value object, KeyCase keys)
    : v_(object.isObject() ? std::move(object) : json::Value::object()), keys_(keys) {}

// The returned pointer refers into v_, so it must not outlive this object.
const json::Value* Args::present(std::string_view key) const {
  const json::Value* v = nullptr;
  if (keys_ == KeyCase::exact) {
    v = v_.find(key);
  } else if (const json::Object* o = v_.asObject()) {
    for (const auto& [k, member] : *o) {
      // There is no break, so the last match wins. In a sorted object holding "NAME", "Name" and
      // "name", that is "name", as lower-case letters sort after capitals.
      if (asciiEqualFold(k, key)) v = &member;
    }
  } else if (const json::Record* r = v_.asRecord()) {
    for (const auto& [k, member] : *r) {
      if (asciiEqualFold(k, key)) v = &member;
    }
  }
  // Null is tested after the choice, so a null in the last matching key hides a value in an
  // earlier one.
  return v && !v->isNull() ? v : nullptr;
}

// True means read or absent; callers can tell the two apart only by whether `out` changed.
bool Args::ReadStr(std::string_view key, std::string& out) const {
  const json::Value* v = present(key);
  if (!v) return true;
  const std::string* s = v->asString();
  if (!s) return false;
  out = *s;
  return true;
}

bool Args::ReadBool(std::string_view key, bool& out) const {
  const json::Value* v = present(key);
  if (!v) return true;
  const bool* b = v->asBool();
  if (!b) return false;
  out = *b;
  return true;
}

bool Args::ReadInt64(std::string_view key, int64_t& out) const {
  const json::Value* v = present(key);
  if (!v) return true;
  const json::Number* n = v->asNumber();
  if (!n) return false;
  // Parsing goes into a local because "2.5" stores 2 before it is refused. Reading the text rather
  // than a double keeps integers above 2^53 exact.
  int64_t value = 0;
  const std::string& t = n->text;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), value);
  // The whole text must be consumed, so "2.0" fails at the dot; a number too large for 64 bits
  // fails through r.ec.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  out = value;
  return true;
}

// An empty string counts as given; only a missing or null value is reported as missing.
std::string Args::Required(std::string_view key) const {
  const json::Value* v = present(key);
  if (!v) {
    std::string m = "缺少参数 ";
    m.append(key);
    m.append("。");
    fail(std::move(m));
  }
  if (const std::string* s = v->asString()) return *s;
  fail(about(key, " 应该是文字。"));
}

std::string Args::Str(std::string_view key, std::string_view def) const {
  const json::Value* v = present(key);
  if (!v) return std::string(def);
  if (const std::string* s = v->asString()) return *s;
  fail(about(key, " 应该是文字。"));
}

bool Args::Bool(std::string_view key, bool def) const {
  const json::Value* v = present(key);
  if (!v) return def;
  if (const bool* b = v->asBool()) return *b;
  fail(about(key, " 应该是 true 或 false。"));
}

std::optional<json::Value> Args::Object(std::string_view key) const {
  const json::Value* v = present(key);
  if (!v) return std::nullopt;
  if (v->isObject()) return *v;
  fail(about(key, " 应该是对象。"));
}

// The default is returned unchecked and may lie outside the range. Rounding precedes the check:
// with 1 to 50000, 0.5 becomes 1 and passes, while 50000.5 becomes 50001 and fails.
int64_t Args::Int(std::string_view key, int64_t def, int64_t min, int64_t max) const {
  const json::Value* v = present(key);
  if (!v) return def;
  std::optional<double> d = number(*v);
  if (!d) fail(about(key, " 应该是数字。"));
  std::optional<int64_t> i = roundToInt(*d);
  if (!i || *i < min || *i > max) {
    fail(about(key, " 应在 " + std::to_string(min) + " 到 " + std::to_string(max) + " 之间。"));
  }
  return *i;
}

double Args::Seconds(std::string_view key, double def, double max) const {
  const json::Value* v = present(key);
  if (!v) return def;
  std::optional<double> d = number(*v);
  // Both bounds are allowed and nothing is rounded. A value that is not a number gets the same
  // message as one out of range.
  if (!d || !(*d >= 0 && *d <= max)) {
    fail(about(key, " 应在 0 到 " + plainDecimal(max) + " 秒之间。"));
  }
  return *d;
}

std::optional<std::vector<int64_t>> Args::Ints(std::string_view key, size_t n) const {
  const json::Value* v = present(key);
  if (!v) return std::nullopt;
  const json::Array* a = v->asArray();
  // The length is checked before the elements, so [1,"2",3] with n = 2 is reported for its size,
  // not for the string.
  if (!a || a->size() != n) {
    fail(about(key, " 应该是 " + std::to_string(n) + " 个数字组成的数组。"));
  }
  std::vector<int64_t> out;
  out.reserve(n);
  for (const json::Value& e : *a) {
    std::optional<double> d = number(e);
    if (!d) fail(about(key, " 只能包含数字。"));
    // No range applies here, so huge values are clamped instead of refused.
    out.push_back(roundSaturating(*d));
  }
  return out;
}

// An empty array gives an empty vector, which callers can tell from the nullopt of an absent key.
std::optional<std::vector<std::string>> Args::Strings(std::string_view key) const {
  const json::Value* v = present(key);
  if (!v) return std::nullopt;
  const json::Array* a = v->asArray();
  if (!a) fail(about(key, " 应该是文字数组。"));
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    const std::string* s = e.asString();
    if (!s) fail(about(key, " 只能包含文字。"));
    out.push_back(*s);
  }
  return out;
}

}  // namespace lumivar
