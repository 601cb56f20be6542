// json::parse and json::salvage: RapidJSON's reader (SAX, numbers as text)
// feeding a builder that makes the containers of each document in one arena.
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/json_arena.h"
#include "base/text.h"

namespace lumivar::json {

namespace {

// RapidJSON turns the escape of a lone low surrogate ("\udd1e") into the
// three bytes of the surrogate, which are not UTF-8 and would not survive a
// round trip. Such a character becomes U+FFFD, as in other JSON decoders.
// Raw input is validated, so these bytes can only come from escapes (lone
// high surrogates arrive rewritten as low ones, replaceLoneHighSurrogates).
// *lone tells whether there was one.
std::string decoded(const char* s, size_t n, bool* lone) {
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
// depth; nothing of them is copied. There is one type for each way of
// reading (in place or not), so that each reader's loop has handlers of its
// own to inline.
template <bool kInPlace>
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder<kInPlace>> {
 public:
  Builder(std::string_view text, const ParseOptions& options)
      : inputSize_(text.size()),
        // Validated raw text holds no surrogate; only an escape writes one.
        mayHoldSurrogates_(text.find("\\u") != std::string_view::npos),
        maxValues_(options.maxValues),
        refuseLone_(options.refuseLoneSurrogates),
        rootShape_(options.keep && !options.keep->everything ? options.keep : nullptr) {}

  bool Null() {
    if (!wanted()) return true;
    if (!counted()) return false;
    slot();
    return true;
  }
  bool Bool(bool b) {
    if (!wanted()) return true;
    if (!counted()) return false;
    put<bool>(b);
    return true;
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    // Taken in document order even when skipped: the texts line up with the
    // placeholders of a rewritten input.
    const std::string* original =
        originals && nextOriginal < originals->size() ? &(*originals)[nextOriginal++] : nullptr;
    if (!wanted()) return true;
    if (!counted()) return false;
    put<Number>(Number{original ? *original : std::string(s, n)});
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!wanted()) return true;
    if (!mayHoldSurrogates_ || !std::memchr(s, 0xED, n)) {
      if (!counted()) return false;
      put<std::string>(std::string(s, n));
      return true;
    }
    bool lone = false;
    std::string text = decoded(s, n, &lone);
    if (lone && refuseLone_) {
      loneSurrogate = true;
      return false;
    }
    if (!counted()) return false;
    put<std::string>(std::move(text));
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    if (skip_ > 0) return true;
    Frame& f = frames_[depth_ - 1];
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
    if (!mayHoldSurrogates_ || !std::memchr(s, 0xED, n)) {
      // Read in place, the key stays where it is until the document is
      // read; otherwise the reader reuses its buffer for the value.
      f.keyFixed = copy;
      if (copy) {
        f.fixedKey.assign(s, n);
      } else {
        f.key = std::string_view(s, n);
      }
      return true;
    }
    bool lone = false;
    f.fixedKey = decoded(s, n, &lone);
    f.keyFixed = true;
    if (lone && refuseLone_) {
      loneSurrogate = true;
      return false;
    }
    return true;
  }
  bool StartObject() { return start(true); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool StartArray() { return start(false); }
  bool EndArray(rapidjson::SizeType) { return end(); }

  // Closes the containers still open (after an error) and gives the root,
  // which from now on holds the arena.
  Value finish() {
    skip_ = 0;
    while (depth_ > 0) close();
    detail::ValueAccess::own(root_);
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
    bool isObject = false;
    const Shape* shape = nullptr;  // of this container; null: build everything in it
    Object* object = nullptr;
    size_t first = 0;  // an array's first element in scratch_
    // The member being read.
    std::string_view key;  // in the reader's copy of the input
    std::string fixedKey;  // in place of key when keyFixed
    bool keyFixed = false;
    bool keyKept = false;
    const Shape* childShape = nullptr;
    std::string_view greatest;  // of the keys in object

    std::string_view memberKey() const { return keyFixed ? std::string_view(fixedKey) : key; }
  };

  detail::Arena& arena() {
    if (!arena_) {
      arena_ = std::make_shared<detail::Arena>(
          std::min<size_t>(std::max<size_t>(inputSize_ * 2, 1 << 10), (32 << 10) - 64));
    }
    return *arena_;
  }

  // Whether the value that begins now is built, and with which shape.
  bool wanted(const Shape** shape = nullptr) const {
    if (shape) *shape = nullptr;
    if (skip_ > 0) return false;
    if (depth_ == 0) {
      if (shape) *shape = rootShape_;
      return true;
    }
    const Frame& f = frames_[depth_ - 1];
    if (f.isObject) {
      if (shape) *shape = f.childShape;
      return f.keyKept;
    }
    return f.shape == nullptr;  // an array where members are picked keeps no elements
  }

  bool counted() {
    if (++built_ <= maxValues_) return true;
    tooMany = true;
    return false;
  }

  bool start(bool isObject) {
    if (depth_ + skip_ >= static_cast<size_t>(kMaxDepth)) {
      tooDeep = true;
      return false;
    }
    const Shape* shape = nullptr;
    if (!wanted(&shape)) {
      ++skip_;
      return true;
    }
    if (!counted()) return false;
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.isObject = isObject;
    f.shape = shape;
    f.object = isObject ? arena().template make<Object>() : nullptr;
    f.first = scratch_.size();
    f.greatest = {};
    return true;
  }

  bool end() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    close();
    return true;
  }

  // Ends the innermost container, which joins its own. An array's elements
  // wait in scratch_ and move once into storage of their exact number.
  void close() {
    Frame& f = frames_[--depth_];
    if (f.isObject) {
      put<std::shared_ptr<Object>>(std::shared_ptr<Object>(), f.object);
      return;
    }
    Array* a = arena().template make<Array>();
    const auto first = scratch_.begin() + static_cast<std::ptrdiff_t>(f.first);
    a->assign(std::make_move_iterator(first), std::make_move_iterator(scratch_.end()));
    scratch_.erase(first, scratch_.end());
    for (Value& v : *a) {
      if (detail::ValueAccess::ownsMemory(v)) arena().own(&v);
    }
    put<std::shared_ptr<Array>>(std::shared_ptr<Array>(), a);
  }

  // The place of a built value in the innermost container: a null value,
  // to be set there (moving values costs more than making them in place).
  Value& slot() {
    if (depth_ == 0) return root_;
    Frame& f = frames_[depth_ - 1];
    if (!f.isObject) return scratch_.emplace_back();
    // Keys often arrive in order; the last of duplicates wins.
    Object& o = *f.object;
    const detail::KeyLess less;
    const std::string_view key = f.memberKey();
    if (o.empty() || less(f.greatest, key)) {
      auto it = member(o.end());
      f.greatest = it->first;
      return it->second;
    }
    auto at = o.lower_bound(key);
    if (!less(key, at->first)) return at->second = Value();
    return member(at)->second;
  }
  // A new member of the innermost object at the hint, still null.
  Object::iterator member(Object::iterator hint) {
    Frame& f = frames_[depth_ - 1];
    auto it = f.object->emplace_hint(hint, std::piecewise_construct,
                                     std::forward_as_tuple(f.memberKey()), std::forward_as_tuple());
    if (it->first.capacity() > std::string().capacity()) arena().own(&it->first);
    return it;
  }
  // Made in place from arguments that cannot throw (std::variant
  // would otherwise make it aside and move it in).
  template <class T, class... Args>
  void put(Args&&... args) {
    static_assert(std::is_nothrow_constructible_v<T, Args&&...>);
    Value& v = slot();
    detail::ValueAccess::emplace<T>(v, std::forward<Args>(args)...);
    // A member's text is listed now; an element's when its array closes.
    if (depth_ > 0 && frames_[depth_ - 1].isObject && detail::ValueAccess::ownsMemory(v)) {
      arena().own(&v);
    }
  }

  size_t inputSize_;
  bool mayHoldSurrogates_;
  size_t maxValues_;
  bool refuseLone_;
  const Shape* rootShape_;
  size_t built_ = 0;
  size_t skip_ = 0;  // depth inside a value that is not built
  // Before the values that point into it, so that it is destroyed after them.
  std::shared_ptr<detail::Arena> arena_;
  std::vector<Frame> frames_;
  size_t depth_ = 0;            // frames_ in use
  std::vector<Value> scratch_;  // the elements of the open arrays
  Value root_;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool validNumber(std::string_view t) {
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
bool replaceNumbers(std::string_view text, std::string& out, std::vector<std::string>& numbers) {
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

bool hex4(std::string_view t, size_t at, unsigned* out) {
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
bool replaceLoneHighSurrogates(std::string_view text, std::string& out) {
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

// One reading of text into builder; *end is where the reader stopped. Up to
// detail::kInPlaceLimit the reader runs in place, on a copy of the input:
// it then decodes each text once, where it lies, instead of into its own
// stack first and from there to the value. Larger inputs, where the copy
// would double the memory that a hostile answer costs, are read as they are.
template <bool kInPlace>
rapidjson::ParseResult read(rapidjson::Reader& reader, std::string_view text, std::string& work,
                            Builder<kInPlace>& builder, size_t* end) {
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
  if constexpr (!kInPlace) {
    rapidjson::MemoryStream stream(text.data(), text.size());
    const rapidjson::ParseResult r = reader.Parse<kFlags>(stream, builder);
    *end = stream.Tell();
    return r;
  } else {
    // The reader checks a UTF-8 sequence's continuation bytes without
    // looking for the end: a sequence cut off at the end reads up to three
    // bytes past it, here zeros, which is what a bounded stream gives there.
    // Positions beyond the end count as the end, as such a stream's do.
    work.assign(text);
    work.append(4, '\0');
    rapidjson::InsituStringStream stream(work.data());
    rapidjson::ParseResult r = reader.Parse<kFlags | rapidjson::kParseInsituFlag>(stream, builder);
    *end = std::min(stream.Tell(), text.size());
    if (r.Offset() > text.size()) r.Set(r.Code(), text.size());
    return r;
  }
}

// One decoding: strict (exactly one value, every fault an error) or partial
// (for salvage: trailing data ignored, the value read so far kept at an
// error).
// badEncoding, when given, tells whether the reading stopped at invalid UTF-8.
template <bool kInPlace>
std::variant<Value, ParseError> decodeWith(std::string_view text, const ParseOptions& options,
                                           bool partial, bool* badEncoding) {
  if (text.size() > 0xFFFFFFF0u) return ParseError{"json: input too large"};
  rapidjson::Reader reader;
  std::optional<Builder<kInPlace>> builder;
  rapidjson::ParseResult r;
  size_t end = 0;    // where the reader stopped
  std::string work;  // the copy read in place
  // Inputs that RapidJSON refuses but we accept are rewritten and parsed
  // again, at most once for each kind of rewrite.
  std::string buffers[2];
  int nextBuffer = 0;
  std::vector<std::string> numbers;
  bool numbersReplaced = false;
  bool surrogatesReplaced = false;
  for (;;) {
    builder.emplace(text, options);
    if (numbersReplaced) builder->originals = &numbers;
    r = read(reader, text, work, *builder, &end);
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
  for (size_t i = end; i < text.size(); ++i) {
    if (!isJsonSpace(text[i])) {
      return ParseError{"json: invalid character after top-level value at offset " +
                        std::to_string(i)};
    }
  }
  return builder->finish();
}

std::variant<Value, ParseError> decode(std::string_view text, const ParseOptions& options,
                                       bool partial, bool* badEncoding = nullptr) {
  if (text.size() > detail::kInPlaceLimit) {
    return decodeWith<false>(text, options, partial, badEncoding);
  }
  return decodeWith<true>(text, options, partial, badEncoding);
}

}  // namespace

std::variant<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  return decode(text, options, false);
}

std::optional<Value> tryParse(std::string_view text) {
  auto r = parse(text);
  if (auto* v = std::get_if<Value>(&r)) return std::move(*v);
  return std::nullopt;
}

Value salvage(std::string_view text, const ParseOptions& options) {
  bool badEncoding = false;
  auto r = decode(text, options, true, &badEncoding);
  if (badEncoding) {
    // Again with each run of invalid bytes as U+FFFD; valid text, the common
    // case, is read in place.
    const std::string repaired = toValidUtf8(text);
    r = decode(repaired, options, true);
  }
  Value* v = std::get_if<Value>(&r);
  return v ? std::move(*v) : Value();
}

}  // namespace lumivar::json
