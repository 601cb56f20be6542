#include "base/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json_detail.h"
#include "base/text.h"

namespace lumivar::json {

namespace detail {

// Bump allocation in blocks, all released when the last value that holds
// the document goes. Containers inside hold one another without counts, and
// nothing in them needs its destructor but the texts too long to be kept
// inline, which are listed: so the release is one flat sweep however large
// or deep the document.
class Arena : public std::enable_shared_from_this<Arena> {
 public:
  explicit Arena(size_t firstBlock) : nextBlock_(firstBlock) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  void* allocate(size_t bytes, size_t align) {
    const uintptr_t at = (reinterpret_cast<uintptr_t>(next_) + align - 1) & ~(align - 1);
    if (next_ && at + bytes <= reinterpret_cast<uintptr_t>(end_)) {
      next_ = reinterpret_cast<char*>(at + bytes);
      return reinterpret_cast<void*>(at);
    }
    return grow(bytes, align);
  }

  // An empty container that allocates from this arena.
  template <class C>
  C* make() {
    return new (allocate(sizeof(C), alignof(C))) C(typename C::allocator_type(this));
  }

  // A value or key of one of the containers here that holds memory of its
  // own; it is released with the arena (a value listed twice is cleared
  // twice, which is harmless).
  void own(Value* v) { list(v); }
  void own(const std::string* key) { list(key); }

 private:
  struct alignas(16) Block {
    Block* prev;
  };
  // Blocks stay small: the heap keeps small pieces for the next document,
  // where it would hand large ones back to the system (each page of them
  // then to be faulted in again).
  static constexpr size_t kMaxBlock = (32 << 10) - 64;

  void* grow(size_t bytes, size_t align) {
    const size_t need = sizeof(Block) + bytes + align;
    if (need > nextBlock_ / 2) {
      // A large piece (the elements of a long array) gets a block of its
      // own; the current block stays open for the small ones.
      Block* b = static_cast<Block*>(::operator new(need));
      b->prev = blocks_;
      blocks_ = b;
      const uintptr_t at = (reinterpret_cast<uintptr_t>(b + 1) + align - 1) & ~(align - 1);
      return reinterpret_cast<void*>(at);
    }
    Block* b = static_cast<Block*>(::operator new(nextBlock_));
    b->prev = blocks_;
    blocks_ = b;
    next_ = reinterpret_cast<char*>(b + 1);
    end_ = reinterpret_cast<char*>(b) + nextBlock_;
    nextBlock_ = std::min(nextBlock_ * 2, kMaxBlock);
    return allocate(bytes, align);
  }

  // The list of what holds memory, in the arena too (a growing vector on
  // the heap would cost more than the rest of the release).
  struct Listed {
    Value* value;
    const std::string* key;
  };
  struct Chunk {
    Chunk* prev;
    size_t used;
    Listed items[126];
  };
  void list(Listed item) {
    if (!listed_ || listed_->used == std::size(listed_->items)) {
      Chunk* c = static_cast<Chunk*>(allocate(sizeof(Chunk), alignof(Chunk)));
      c->prev = listed_;
      c->used = 0;
      listed_ = c;
    }
    listed_->items[listed_->used++] = item;
  }
  void list(Value* v) { list(Listed{v, nullptr}); }
  void list(const std::string* key) { list(Listed{nullptr, key}); }

  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t nextBlock_;
  Block* blocks_ = nullptr;
  Chunk* listed_ = nullptr;
};

void* allocate(Arena* arena, size_t bytes, size_t align) { return arena->allocate(bytes, align); }

struct ValueAccess {
  static void own(Value& v) { v.own(); }
  static void clear(Value& v) { v.v_.emplace<std::monostate>(); }
  // Whether v holds memory outside itself (a long text).
  static bool ownsMemory(const Value& v) {
    static const size_t inline_ = std::string().capacity();
    if (const auto* s = std::get_if<std::string>(&v.v_)) return s->capacity() > inline_;
    if (const auto* n = std::get_if<Number>(&v.v_)) return n->text.capacity() > inline_;
    return false;
  }
  template <class T, class... Args>
  static T& emplace(Value& v, Args&&... args) {
    return v.v_.emplace<T>(std::forward<Args>(args)...);
  }
};

Arena::~Arena() {
  // The containers themselves need no destructor: their memory is the
  // arena's and the values they hold are cleared here where they must be.
  for (Chunk* c = listed_; c; c = c->prev) {
    for (size_t i = 0; i < c->used; ++i) {
      if (c->items[i].value) {
        ValueAccess::clear(*c->items[i].value);
      } else {
        std::destroy_at(c->items[i].key);
      }
    }
  }
  while (blocks_) {
    Block* b = blocks_;
    blocks_ = b->prev;
    ::operator delete(b);
  }
}

}  // namespace detail

Value::Value(double d) {
  if (std::isfinite(d)) v_ = Number{formatDouble(d)};
}

namespace {
bool isContainer(size_t index) { return index >= 4 && index <= 6; }

template <class C>
bool inArena(const std::shared_ptr<C>& p) {
  return p && p->get_allocator().arena() != nullptr;
}
}  // namespace

void Value::own() {
  auto adopt = [](auto& p) {
    if (p && p.use_count() == 0) {
      p = {p->get_allocator().arena()->shared_from_this(), p.get()};
    }
  };
  if (auto* a = std::get_if<std::shared_ptr<Array>>(&v_)) {
    adopt(*a);
  } else if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_)) {
    adopt(*o);
  }
}

Value::~Value() {
  if (!isContainer(v_.index())) return;
  std::vector<Value> pending;
  takeNested(pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    v.takeNested(pending);
  }
}

void Value::takeNested(std::vector<Value>& out) {
  auto take = [&out](Value& child) {
    if (isContainer(child.v_.index())) out.push_back(std::move(child));
  };
  // An arena's containers are not taken apart: the arena frees them.
  if (auto* a = std::get_if<std::shared_ptr<Array>>(&v_);
      a && *a && a->use_count() == 1 && !inArena(*a)) {
    for (Value& c : **a) take(c);
  } else if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_);
             o && *o && o->use_count() == 1 && !inArena(*o)) {
    for (auto& kv : **o) take(kv.second);
  } else if (auto* r = std::get_if<std::shared_ptr<Record>>(&v_); r && *r && r->use_count() == 1) {
    for (auto& kv : **r) take(kv.second);
  }
}

Type Value::type() const {
  switch (v_.index()) {
    case 0:
      return Type::null;
    case 1:
      return Type::boolean;
    case 2:
      return Type::number;
    case 3:
      return Type::string;
    case 4:
      return Type::array;
    case 5:
      return Type::object;
    case 6:
      return Type::record;
    default:
      return Type::raw;
  }
}

// A change is made to a container of this value's own on the heap: one
// that is shared, or that lives in an arena, is copied first.
void Value::detach() {
  if (auto* a = std::get_if<std::shared_ptr<Array>>(&v_);
      a && *a && (a->use_count() != 1 || inArena(*a))) {
    *a = std::make_shared<Array>(**a);
  } else if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_);
             o && *o && (o->use_count() != 1 || inArena(*o))) {
    *o = std::make_shared<Object>(**o);
  } else if (auto* r = std::get_if<std::shared_ptr<Record>>(&v_); r && r->use_count() > 1) {
    *r = std::make_shared<Record>(**r);
  }
}

const Array* Value::asArray() const {
  auto* p = std::get_if<std::shared_ptr<Array>>(&v_);
  return p ? p->get() : nullptr;
}
Array* Value::asArray() {
  detach();
  auto* p = std::get_if<std::shared_ptr<Array>>(&v_);
  return p ? p->get() : nullptr;
}
const Object* Value::asObject() const {
  auto* p = std::get_if<std::shared_ptr<Object>>(&v_);
  return p ? p->get() : nullptr;
}
Object* Value::asObject() {
  detach();
  auto* p = std::get_if<std::shared_ptr<Object>>(&v_);
  return p ? p->get() : nullptr;
}
const Record* Value::asRecord() const {
  auto* p = std::get_if<std::shared_ptr<Record>>(&v_);
  return p ? p->get() : nullptr;
}

const Value* Value::find(std::string_view key) const {
  if (const Object* o = asObject()) {
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
  }
  if (const Record* r = asRecord()) {
    for (const auto& [k, v] : *r) {
      if (k == key) return &v;
    }
  }
  return nullptr;
}

Value& Value::set(std::string key, Value v) {
  if (isNull()) v_ = std::make_shared<Object>();
  detach();
  if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_)) {
    return (**o).insert_or_assign(std::move(key), std::move(v)).first->second;
  }
  if (auto* r = std::get_if<std::shared_ptr<Record>>(&v_)) {
    for (auto& [k, old] : **r) {
      if (k == key) return old = std::move(v);
    }
    (**r).emplace_back(std::move(key), std::move(v));
    return (**r).back().second;
  }
  throw std::logic_error("json: set on a value that is not an object");
}

std::optional<double> Value::toDouble() const {
  const Number* n = asNumber();
  if (!n) return std::nullopt;
  // strtod needs a terminated buffer; the text is already validated JSON.
  const char* begin = n->text.c_str();
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(begin, &end);
  if (end == begin || *end != '\0') return std::nullopt;
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) {
    return false;
  }
  switch (a.type()) {
    case Type::null:
      return true;
    case Type::boolean:
      return *a.asBool() == *b.asBool();
    case Type::number:
      return *a.asNumber() == *b.asNumber();
    case Type::string:
      return *a.asString() == *b.asString();
    case Type::array:
      return *a.asArray() == *b.asArray();
    case Type::object:
      return *a.asObject() == *b.asObject();
    case Type::record:
      return *a.asRecord() == *b.asRecord();
    case Type::raw:
      return *a.asRaw() == *b.asRaw();
  }
  return false;
}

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

// One decoding: strict (exactly one value, every fault an error) or partial
// (for salvage: trailing data ignored, the value read so far kept at an
// error).
// badEncoding, when given, tells whether the reading stopped at invalid UTF-8.
std::variant<Value, ParseError> decode(std::string_view text, const ParseOptions& options,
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

// Bytes that stand for themselves inside a string.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The decoder for parse(): one pass over the text without a stream
// abstraction, containers built in an arena. It accepts exactly what decode()
// accepts and builds the same values; it only gives up at a fault, and
// decode() then reads the text again to name it the way callers know.

class Decoder {
 public:
  Decoder(std::string_view text, const ParseOptions& options)
      : p_(text.data()),
        end_(text.data() + text.size()),
        size_(text.size()),
        maxValues_(options.maxValues),
        refuseLone_(options.refuseLoneSurrogates),
        rootShape_(options.keep && !options.keep->everything ? options.keep : nullptr) {}

  std::optional<Value> run() {
    if (size_ > 0xFFFFFFF0u) return std::nullopt;
    skipSpace();
    for (;;) {
      // A value begins here.
      if (p_ == end_) return std::nullopt;
      const Shape* shape = nullptr;
      const bool want = wanted(&shape);
      const char c = *p_;
      if (c == '{' || c == '[') {
        if (depth_ >= static_cast<size_t>(kMaxDepth) || (want && !counted())) return std::nullopt;
        const bool isObject = c == '{';
        Frame& f = push();
        f.isObject = isObject;
        f.built = want;
        f.shape = shape;
        f.object = want && isObject ? arena().make<Object>() : nullptr;
        f.first = scratch_.size();
        ++p_;
        skipSpace();
        if (p_ == end_ || *p_ != (isObject ? '}' : ']')) {
          if (isObject && !key(f)) return std::nullopt;
          continue;
        }
        ++p_;
        close();
      } else if (!scalar(c, want)) {
        return std::nullopt;
      }
      // A value has joined its container; the containers it ends are
      // closed in turn.
      for (;;) {
        if (depth_ == 0) {
          skipSpace();
          if (p_ != end_) return std::nullopt;
          detail::ValueAccess::own(root_);
          return std::move(root_);
        }
        Frame& f = frames_[depth_ - 1];
        skipSpace();
        if (p_ == end_) return std::nullopt;
        if (*p_ == ',') {
          ++p_;
          skipSpace();
          if (f.isObject && !key(f)) return std::nullopt;
          break;
        }
        if (*p_ != (f.isObject ? '}' : ']')) return std::nullopt;
        ++p_;
        close();
      }
    }
  }

 private:
  struct Frame {
    bool isObject = false;
    bool built = false;            // false: checked only
    const Shape* shape = nullptr;  // of this container; null: everything
    Object* object = nullptr;
    size_t first = 0;  // an array's first element in scratch_
    // The member being read.
    bool keyKept = false;
    const Shape* childShape = nullptr;
    std::string_view key;       // in the input or the arena
    std::string_view greatest;  // of the keys in object
  };

  static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }

  detail::Arena& arena() {
    if (!arena_) {
      arena_ = std::make_shared<detail::Arena>(
          std::min<size_t>(std::max<size_t>(size_ * 2, 1 << 10), (32 << 10) - 64));
    }
    return *arena_;
  }

  bool counted() { return ++built_ <= maxValues_; }

  // Whether the value that begins now is built, and with which shape.
  bool wanted(const Shape** shape) const {
    *shape = nullptr;
    if (depth_ == 0) {
      *shape = rootShape_;
      return true;
    }
    const Frame& f = frames_[depth_ - 1];
    if (!f.built) return false;
    if (f.isObject) {
      *shape = f.childShape;
      return f.keyKept;
    }
    return f.shape == nullptr;  // an array where members are picked keeps no elements
  }

  Frame& push() {
    if (depth_ == frames_.size()) frames_.emplace_back();
    return frames_[depth_++];
  }

  // Ends the innermost container, which joins its own when it was built.
  void close() {
    Frame& f = frames_[--depth_];
    if (!f.built) return;
    if (f.isObject) {
      put<std::shared_ptr<Object>>(std::shared_ptr<Object>(), f.object);
      return;
    }
    Array* a = arena().make<Array>();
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
    if (o.empty() || less(f.greatest, f.key)) {
      auto it = member(o.end());
      f.greatest = it->first;
      return it->second;
    }
    auto at = o.lower_bound(f.key);
    if (!less(f.key, at->first)) return at->second = Value();
    return member(at)->second;
  }
  // A new member of the innermost object at the hint, still null.
  Object::iterator member(Object::iterator hint) {
    const Frame& f = frames_[depth_ - 1];
    auto it = f.object->emplace_hint(hint, std::piecewise_construct, std::forward_as_tuple(f.key),
                                     std::forward_as_tuple());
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

  // A copy of text that lasts as long as the arena.
  std::string_view keep(std::string_view text) {
    char* copy = static_cast<char*>(arena().allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
  }

  // A member name and its colon; the value follows.
  bool key(Frame& f) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    std::string_view text;
    bool lone = false;
    if (!string(&text, &lone)) return false;
    f.keyKept = f.built;
    f.childShape = nullptr;
    if (f.built && f.shape) {
      // Matched before lone surrogates become U+FFFD, as decode() does.
      auto m = std::find_if(f.shape->members.begin(), f.shape->members.end(),
                            [text](const Member& member) { return member.key == text; });
      f.keyKept = m != f.shape->members.end();
      if (f.keyKept && !m->shape.everything) f.childShape = &m->shape;
    }
    if (f.keyKept) {
      if (lone) {
        if (refuseLone_) return false;
        std::string fixed(text);
        replaceSurrogates(fixed);
        f.key = keep(fixed);
      } else if (text.data() == buf_.data()) {
        f.key = keep(text);
      } else {
        f.key = text;
      }
    }
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skipSpace();
    return true;
  }

  template <size_t N>
  bool literal(const char (&word)[N]) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end_ - p_) < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (p_[i] != word[i]) return false;
    }
    p_ += n;
    return true;
  }

  // A string, a number or a literal, put in place when want.
  bool scalar(char c, bool want) {
    switch (c) {
      case '"': {
        ++p_;
        std::string_view text;
        bool lone = false;
        if (!string(&text, &lone)) return false;
        if (!want) return true;
        if ((lone && refuseLone_) || !counted()) return false;
        if (lone) {
          std::string s(text);
          replaceSurrogates(s);
          put<std::string>(std::move(s));
        } else if (text.data() == buf_.data() && text.size() >= 4096) {
          put<std::string>(std::move(buf_));  // a long text is not copied again
          buf_.clear();
        } else {
          put<std::string>(std::string(text));
        }
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        if (want) put<bool>(true);
        break;
      case 'f':
        if (!literal("false")) return false;
        if (want) put<bool>(false);
        break;
      case 'n':
        if (!literal("null")) return false;
        if (want) slot();
        break;
      default: {
        const char* start = p_;
        if (!number()) return false;
        if (want) put<Number>(Number{std::string(start, p_)});
        break;
      }
    }
    return !want || counted();
  }

  static bool isDigitAt(const char* p, const char* end) { return p != end && isDigit(*p); }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (p_ != end_ && *p_ == '-') ++p_;
    if (!isDigitAt(p_, end_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (isDigitAt(p_, end_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!isDigitAt(p_, end_)) return false;
      while (isDigitAt(p_, end_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!isDigitAt(p_, end_)) return false;
      while (isDigitAt(p_, end_)) ++p_;
    }
    return true;
  }

  static bool plain(unsigned char c) { return kPlain[c]; }
  // Whether eight bytes are all plain.
  static bool plainWord(const char* p) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHigh = 0x8080808080808080;
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    const uint64_t quote = x ^ (kOnes * '"');
    const uint64_t slash = x ^ (kOnes * '\\');
    // A high bit marks a byte of 0x80 or more, below 0x20, a quote or a
    // backslash (somewhere in the word, which is all that is asked).
    return ((((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (x - kOnes * 0x20) | x) &
            kHigh) == 0;
  }
  const char* plainRun(const char* p) const {
    while (end_ - p >= 8 && plainWord(p)) p += 8;
    while (p != end_ && plain(static_cast<unsigned char>(*p))) ++p;
    return p;
  }

  // The UTF-8 sequence at p, which begins with a byte of 0x80 or more:
  // its length, or 0 when it is invalid (overlong, a surrogate, beyond
  // U+10FFFF or cut off).
  size_t sequence(const char* p) const {
    auto at = [p](int i) { return static_cast<unsigned char>(p[i]); };
    const unsigned c = at(0);
    const size_t left = static_cast<size_t>(end_ - p);
    auto tail = [&](int i) { return (at(i) & 0xC0) == 0x80; };
    if (c < 0xC2) return 0;
    if (c < 0xE0) return left >= 2 && tail(1) ? 2 : 0;
    if (c < 0xF0) {
      if (left < 3 || !tail(2)) return 0;
      const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned hi = c == 0xED ? 0x9F : 0xBF;
      return at(1) >= lo && at(1) <= hi ? 3 : 0;
    }
    if (c < 0xF5) {
      if (left < 4 || !tail(2) || !tail(3)) return 0;
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
      return at(1) >= lo && at(1) <= hi ? 4 : 0;
    }
    return 0;
  }

  // The rest of a string after its opening quote, checked in one pass and
  // unescaped (into buf_) in a second when it has escapes; otherwise text
  // is the input itself. A lone surrogate escape is written as the three
  // bytes of a surrogate (a lone high one as U+DFFF) and sets *lone, as
  // RapidJSON reads it after decode()'s rewrite.
  bool string(std::string_view* text, bool* lone) {
    const char* start = p_;
    bool escaped = false;
    for (;;) {
      p_ = plainRun(p_);
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') {
        if (!escape(lone)) return false;
        escaped = true;
        continue;
      }
      if (c < 0x80) return false;  // a control character
      const size_t n = sequence(p_);
      if (n == 0) return false;
      p_ += n;
    }
    const char* close = p_++;
    *text = escaped ? unescape(start, close) : std::string_view(start, close - start);
    return true;
  }

  bool hexAt(const char* p, unsigned* out) const {
    return end_ - p >= 4 && hex4(std::string_view(p, 4), 0, out);
  }

  // Checks the escape at p_ (its backslash) and steps over it; a surrogate
  // pair counts as one.
  bool escape(bool* lone) {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    unsigned cp = 0;
    if (!hexAt(p_, &cp)) return false;
    p_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low = 0;
      const bool escapeFollows = end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u';
      if (escapeFollows && !hexAt(p_ + 2, &low)) return false;
      if (escapeFollows && low >= 0xDC00 && low <= 0xDFFF) {
        p_ += 6;
      } else {
        *lone = true;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      *lone = true;
    }
    return true;
  }

  static unsigned hexValue(const char* p) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p[i];
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  static char* putUtf8(char* out, unsigned cp) {
    if (cp < 0x80) {
      *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out++ = static_cast<char>(0xC0 | (cp >> 6));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (cp >> 12));
      *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (cp >> 18));
      *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
  }

  // The text of the checked string [p, end) with its escapes decoded, which
  // is never longer than the escaped form.
  std::string_view unescape(const char* p, const char* end) {
    buf_.resize(static_cast<size_t>(end - p));
    char* out = buf_.data();
    for (;;) {
      const char* slash = static_cast<const char*>(std::memchr(p, '\\', end - p));
      const char* stop = slash ? slash : end;
      std::memcpy(out, p, static_cast<size_t>(stop - p));
      out += stop - p;
      if (!slash) break;
      const char e = slash[1];
      p = slash + 2;
      switch (e) {
        case 'b':
          *out++ = '\b';
          continue;
        case 'f':
          *out++ = '\f';
          continue;
        case 'n':
          *out++ = '\n';
          continue;
        case 'r':
          *out++ = '\r';
          continue;
        case 't':
          *out++ = '\t';
          continue;
        case 'u':
          break;
        default:  // '"', '\\' and '/'
          *out++ = e;
          continue;
      }
      unsigned cp = hexValue(p);
      p += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const unsigned low = end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hexValue(p + 2) : 0;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          p += 6;
        } else {
          cp = 0xDFFF;
        }
      }
      out = putUtf8(out, cp);
    }
    buf_.resize(static_cast<size_t>(out - buf_.data()));
    return buf_;
  }

  // The surrogates written for lone escapes become U+FFFD.
  static void replaceSurrogates(std::string& s) {
    bool lone = false;
    s = decoded(s.data(), s.size(), &lone);
  }

  const char* p_;
  const char* end_;
  size_t size_;
  size_t maxValues_;
  bool refuseLone_;
  const Shape* rootShape_;
  size_t built_ = 0;
  // Before the values that point into it, so that it is destroyed after them.
  std::shared_ptr<detail::Arena> arena_;
  std::vector<Frame> frames_;
  size_t depth_ = 0;            // frames_ in use
  std::vector<Value> scratch_;  // the elements of the open arrays
  Value root_;
  std::string buf_;
};

}  // namespace

namespace detail {

std::optional<Value> decodeFast(std::string_view text, const ParseOptions& options) {
  return Decoder(text, options).run();
}

std::variant<Value, ParseError> decodeWithRapidJson(std::string_view text,
                                                    const ParseOptions& options) {
  return decode(text, options, false);
}

}  // namespace detail

std::variant<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  if (std::optional<Value> v = Decoder(text, options).run()) return std::move(*v);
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
