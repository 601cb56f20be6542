#pragma once
// The decoder json::parse had before its values moved into an arena: every
// container on the heap, built from RapidJSON's SAX events. Kept for the
// tests and the fuzz target, which hold parse() and salvage() against it.

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace lumivar::json::reference {

// RapidJSON turns the escape of a lone low surrogate ("\udd1e") into the
// three bytes of the surrogate, which are not UTF-8 and would not survive a
// round trip. Such a character becomes U+FFFD, as in other JSON decoders.
// Raw input is validated, so these bytes can only come from escapes (lone
// high surrogates arrive rewritten as low ones, replaceLoneHighSurrogates).
// *lone tells whether there was one.
inline std::string decoded(const char* s, size_t n, bool* lone) {
  std::string out(s, n);
  *lone = false;
  if (!std::memchr(s, 0xED, n)) return out;
  for (size_t i = 0; i + 2 < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) == 0xED &&
        static_cast<unsigned char>(out[i + 1]) >= 0xA0) {
      out.replace(i, 3, "\xEF\xBF\xBD");
      *lone = true;
      i += 2;
    }
  }
  return out;
}

// Builds Values from RapidJSON's SAX events; numbers arrive as raw text.
// Values outside the wanted shape are followed only far enough to know their
// depth; nothing of them is copied.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  explicit Builder(const ParseOptions& options)
      : maxValues_(options.maxValues),
        refuseLone_(options.refuseLoneSurrogates),
        rootShape_(options.keep && !options.keep->everything ? options.keep : nullptr) {}

  bool Null() {
    return scalar([] { return Value(); });
  }
  bool Bool(bool b) {
    return scalar([b] { return Value(b); });
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    // Taken in document order even when skipped: the texts line up with the
    // placeholders of a rewritten input.
    const std::string* original =
        originals && nextOriginal < originals->size() ? &(*originals)[nextOriginal++] : nullptr;
    return scalar([&] { return Value(Number{original ? *original : std::string(s, n)}); });
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    const Shape* shape = nullptr;
    if (!wanted(&shape)) return true;
    std::string text;
    return readText(s, n, text) && counted() && add(Value(std::move(text)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skip_ > 0) return true;
    Frame& f = frames_.back();
    f.keyKept = true;
    f.childShape = nullptr;
    if (f.shape) {
      // Member names are plain text, so the raw key bytes compare.
      const std::string_view raw(s, n);
      auto m = std::find_if(f.shape->members.begin(), f.shape->members.end(),
                            [raw](const Member& member) { return member.key == raw; });
      f.keyKept = m != f.shape->members.end();
      if (!f.keyKept) return true;
      if (!m->shape.everything) f.childShape = &m->shape;
    }
    return readText(s, n, f.key);
  }
  bool StartObject() { return start(true); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool StartArray() { return start(false); }
  bool EndArray(rapidjson::SizeType) { return end(); }

  // Closes the containers still open (after an error) and gives the root.
  Value finish() {
    skip_ = 0;
    while (!frames_.empty()) pop();
    return std::move(root_);
  }

  bool tooDeep = false;
  bool tooMany = false;
  bool loneSurrogate = false;  // refused one
  // Number texts that stand in for the placeholders of a rewritten input.
  std::vector<std::string>* originals = nullptr;
  size_t nextOriginal = 0;

 private:
  struct Frame {
    bool isObject;
    const Shape* shape;  // of this container; null: build everything in it
    Object object;
    Array array;
    std::string key;
    bool keyKept = false;
    const Shape* childShape = nullptr;  // of the member after key
  };

  // Whether the value that begins now is built, and with which shape.
  bool wanted(const Shape** shape) const {
    *shape = nullptr;
    if (skip_ > 0) return false;
    if (frames_.empty()) {
      *shape = rootShape_;
      return true;
    }
    const Frame& f = frames_.back();
    if (f.isObject) {
      *shape = f.childShape;
      return f.keyKept;
    }
    return f.shape == nullptr;  // an array where members are picked keeps no elements
  }

  bool readText(const char* s, size_t n, std::string& out) {
    bool lone = false;
    out = decoded(s, n, &lone);
    if (lone && refuseLone_) {
      loneSurrogate = true;
      return false;
    }
    return true;
  }

  bool counted() {
    if (++built_ <= maxValues_) return true;
    tooMany = true;
    return false;
  }

  template <class Make>
  bool scalar(Make make) {
    const Shape* shape = nullptr;
    if (!wanted(&shape)) return true;
    return counted() && add(make());
  }

  bool start(bool isObject) {
    if (frames_.size() + skip_ >= static_cast<size_t>(kMaxDepth)) {
      tooDeep = true;
      return false;
    }
    const Shape* shape = nullptr;
    if (!wanted(&shape)) {
      ++skip_;
      return true;
    }
    if (!counted()) return false;
    frames_.push_back(Frame{isObject, shape, {}, {}, {}});
    return true;
  }

  bool end() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    return pop();
  }

  bool pop() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    return f.isObject ? add(Value(std::move(f.object))) : add(Value(std::move(f.array)));
  }

  bool add(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.isObject) {
      f.object.insert_or_assign(std::move(f.key), std::move(v));
    } else {
      f.array.push_back(std::move(v));
    }
    return true;
  }

  size_t maxValues_;
  bool refuseLone_;
  const Shape* rootShape_;
  size_t built_ = 0;
  size_t skip_ = 0;  // depth inside a value that is not built
  std::vector<Frame> frames_;
  Value root_;
};

inline bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
inline bool validNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// RapidJSON refuses numbers beyond the double range even when it hands them
// over as text. For such inputs every number token outside strings is checked
// here and replaced by the placeholder 0; the builder then restores the
// original texts in document order.
inline bool replaceNumbers(std::string_view text, std::string& out,
                           std::vector<std::string>& numbers) {
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out.push_back(c);
    } else if (c == '-' || isDigit(c)) {
      size_t j = i;
      while (j < text.size() && (isDigit(text[j]) || text[j] == '+' || text[j] == '-' ||
                                 text[j] == '.' || text[j] == 'e' || text[j] == 'E'))
        ++j;
      std::string_view token = text.substr(i, j - i);
      if (!validNumber(token)) return false;
      numbers.emplace_back(token);
      out.push_back('0');
      i = j - 1;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

inline bool hex4(std::string_view t, size_t at, unsigned* out) {
  if (at + 4 > t.size()) return false;
  unsigned v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = t[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  *out = v;
  return true;
}

// RapidJSON refuses the escape of a high surrogate that no low surrogate
// follows, which JavaScript writes for a string cut inside an emoji. Such
// escapes are rewritten to the lone low surrogate "\udfff" (the same
// length), which RapidJSON lets through and decoded() reads as U+FFFD like
// any lone surrogate, and the text parsed again. False when there was
// nothing to rewrite.
inline bool replaceLoneHighSurrogates(std::string_view text, std::string& out) {
  out.assign(text);
  bool inString = false;
  bool changed = false;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    unsigned hi = 0;
    unsigned lo = 0;
    if (i + 1 < out.size() && out[i + 1] == 'u' && hex4(out, i + 2, &hi) && hi >= 0xD800 &&
        hi <= 0xDBFF) {
      bool paired = i + 7 < out.size() && out[i + 6] == '\\' && out[i + 7] == 'u' &&
                    hex4(out, i + 8, &lo) && lo >= 0xDC00 && lo <= 0xDFFF;
      if (paired) {
        i += 11;
        continue;
      }
      out.replace(i, 6, "\\udfff");
      changed = true;
      i += 5;
      continue;
    }
    ++i;  // the escaped character
  }
  return changed;
}

// One decoding: strict (exactly one value, every fault an error) or partial
// (for salvage: trailing data ignored, the value read so far kept at an
// error).
// badEncoding, when given, tells whether the reading stopped at invalid UTF-8.
inline std::variant<Value, ParseError> decode(std::string_view text, const ParseOptions& options,
                                              bool partial, bool* badEncoding = nullptr) {
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
  if (text.size() > 0xFFFFFFF0u) return ParseError{"json: input too large"};
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  std::optional<Builder> builder;
  rapidjson::ParseResult r;
  // Inputs that RapidJSON refuses but we accept are rewritten and parsed
  // again, at most once for each kind of rewrite.
  std::string buffers[2];
  int nextBuffer = 0;
  std::vector<std::string> numbers;
  bool numbersReplaced = false;
  bool surrogatesReplaced = false;
  for (;;) {
    stream = rapidjson::MemoryStream(text.data(), text.size());
    builder.emplace(options);
    if (numbersReplaced) builder->originals = &numbers;
    r = reader.Parse<kFlags>(stream, *builder);
    if (r || builder->tooDeep || builder->tooMany || builder->loneSurrogate) break;
    std::string& next = buffers[nextBuffer];
    if (r.Code() == rapidjson::kParseErrorNumberTooBig && !numbersReplaced) {
      next.clear();
      numbers.clear();
      if (!replaceNumbers(text, next, numbers)) {
        if (partial) break;
        return ParseError{"json: invalid number at offset " + std::to_string(r.Offset())};
      }
      numbersReplaced = true;
    } else if (r.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid &&
               !surrogatesReplaced && replaceLoneHighSurrogates(text, next)) {
      surrogatesReplaced = true;
    } else {
      break;
    }
    text = next;
    nextBuffer ^= 1;
  }
  if (badEncoding) *badEncoding = !r && r.Code() == rapidjson::kParseErrorStringInvalidEncoding;
  if (partial) return builder->finish();
  if (!r) {
    if (builder->tooDeep) return ParseError{"json: nesting too deep"};
    if (builder->tooMany) {
      return ParseError{"json: more than " + std::to_string(options.maxValues) + " values"};
    }
    if (builder->loneSurrogate) {
      return ParseError{"json: lone surrogate escape at offset " + std::to_string(r.Offset()),
                        true};
    }
    return ParseError{std::string("json: ") + rapidjson::GetParseError_En(r.Code()) +
                      " at offset " + std::to_string(r.Offset())};
  }
  // The reader stops after one value; only white space may follow. (Its own
  // check treats an embedded NUL as the end of input.)
  for (size_t i = stream.Tell(); i < text.size(); ++i) {
    if (!isJsonSpace(text[i])) {
      return ParseError{"json: invalid character after top-level value at offset " +
                        std::to_string(i)};
    }
  }
  return builder->finish();
}

inline std::variant<Value, ParseError> parse(std::string_view text,
                                             const ParseOptions& options = {}) {
  return decode(text, options, false);
}

inline Value salvage(std::string_view text, const ParseOptions& options = {}) {
  bool badEncoding = false;
  auto r = decode(text, options, true, &badEncoding);
  if (badEncoding) {
    const std::string repaired = toValidUtf8(text);
    r = decode(repaired, options, true);
  }
  Value* v = std::get_if<Value>(&r);
  return v ? std::move(*v) : Value();
}

}  // namespace lumivar::json::reference
