#pragma once
// The JSON value type of the whole helper.
//
// Numbers keep their exact decimal text from the wire, so an id or a value
// such as 1e400 passes through unchanged and is judged only when a tool reads
// it. Objects decoded from the wire are sorted maps (the last of duplicate keys
// wins); records the helper builds itself can keep their declared field order
// (Value::record). Raw values carry JSON text that must pass through verbatim.
//
// Values are plain data: copyable, not synchronized.
//
// The containers of a document that parse() decodes live in one arena for
// that document, so decoding allocates little and freeing is one sweep. Any
// copy or change of a container is made on the heap; a part copied out of a
// decoded document keeps the whole arena alive until the part is gone.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lumivar::json {

namespace detail {
class Arena;
void* allocate(Arena* arena, std::size_t bytes, std::size_t align);

// The heap, or the arena of a decoded document (whose memory is released
// with the arena, not piece by piece). Copies of containers go to the heap.
template <class T>
class Allocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  Allocator() = default;
  explicit Allocator(Arena* arena) noexcept : arena_(arena) {}
  template <class U>
  Allocator(const Allocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    if (!arena_) return std::allocator<T>().allocate(n);
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::allocate(arena_, n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!arena_) std::allocator<T>().deallocate(p, n);
  }
  Allocator select_on_container_copy_construction() const { return Allocator(); }
  Arena* arena() const noexcept { return arena_; }
  template <class U>
  bool operator==(const Allocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  Arena* arena_ = nullptr;
};
struct ValueAccess;

// The order of std::less<> on the keys' bytes, without a library call for
// each comparison of short keys.
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    if (n > 16) return a < b;
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }
};
}  // namespace detail

class Value;
using Array = std::vector<Value, detail::Allocator<Value>>;
using Object = std::map<std::string, Value, detail::KeyLess,
                        detail::Allocator<std::pair<const std::string, Value>>>;
// Fields in declared order; marshalled in that order.
using Record = std::vector<std::pair<std::string, Value>>;

struct Number {
  std::string text;  // exact JSON number text
  bool operator==(const Number&) const = default;
};
struct Raw {
  std::string text;  // valid JSON, written verbatim
  bool operator==(const Raw&) const = default;
};

enum class Type { null, boolean, number, string, array, object, record, raw };

class Value {
 public:
  Value() = default;
  Value(const Value& other) : v_(other.v_) {
    if (isContainerIndex(v_.index())) own();
  }
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
  }
  Value& operator=(Value&&) noexcept = default;
  // Takes nested containers apart without recursion, so that a document
  // nested kMaxDepth deep cannot exhaust a thread's stack.
  ~Value() {
    if (isContainerIndex(v_.index())) takeApart();
  }
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : Value(static_cast<long long>(i)) {}
  Value(long i) : Value(static_cast<long long>(i)) {}
  Value(long long i) : v_(Number{std::to_string(i)}) {}
  Value(unsigned u) : Value(static_cast<unsigned long long>(u)) {}
  Value(unsigned long u) : Value(static_cast<unsigned long long>(u)) {}
  Value(unsigned long long u) : v_(Number{std::to_string(u)}) {}
  // A finite double; NaN and infinities become null (they have no JSON form).
  Value(double d);
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(Raw r) : v_(std::move(r)) {}
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}
  Value(Record r) : v_(std::make_shared<Record>(std::move(r))) {}

  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }
  static Value record(Record r) { return Value(std::move(r)); }

  Type type() const;
  bool isNull() const { return type() == Type::null; }
  bool isBool() const { return type() == Type::boolean; }
  bool isNumber() const { return type() == Type::number; }
  bool isString() const { return type() == Type::string; }
  bool isArray() const { return type() == Type::array; }
  // Objects and records both count as objects.
  bool isObject() const { return type() == Type::object || type() == Type::record; }

  // Typed views; nullptr when the value is of another type.
  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const Number* asNumber() const { return std::get_if<Number>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Array* asArray() const;
  Array* asArray();
  const Object* asObject() const;
  Object* asObject();
  const Record* asRecord() const;
  const Raw* asRaw() const { return std::get_if<Raw>(&v_); }

  // Member lookup on objects and records; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  // Sets a member of an object or record (an object is created from null).
  Value& set(std::string key, Value v);

  // The number as a double (see engine/args.h `number` for the rules).
  std::optional<double> toDouble() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  // Containers are shared and copied on write, so copies stay cheap.
  using Storage = std::variant<std::monostate, bool, Number, std::string, std::shared_ptr<Array>,
                               std::shared_ptr<Object>, std::shared_ptr<Record>, Raw>;
  friend struct detail::ValueAccess;
  static bool isContainerIndex(std::size_t i) { return i >= 4 && i <= 6; }
  // A container inside an arena is held without a count (the arena owns
  // it); a copy made of it counts on the arena.
  void own();
  void detach();
  // Moves the nested containers of a container that no other value shares
  // into out.
  void takeNested(std::vector<Value>& out);
  void takeApart();
  Storage v_;
};

struct ParseError {
  std::string message;
  bool loneSurrogate = false;  // refused under ParseOptions::refuseLoneSurrogates
};

// Which members of decoded objects are built. Members not listed are still
// checked (syntax, UTF-8, depth) but cost no memory, so the parts of an
// answer nobody reads cannot grow the heap. A container at a position whose
// shape lists members is an object with those members only, or an array
// without elements.
struct Member;
struct Shape {
  bool everything = true;
  std::vector<Member> members;  // when not everything
};
struct Member {
  Member(std::string k, Shape s = {}) : key(std::move(k)), shape(std::move(s)) {}
  std::string key;
  Shape shape;  // everything by default
};
// Only these members (each built whole unless its shape says otherwise).
inline Shape onlyMembers(std::vector<Member> members) { return Shape{false, std::move(members)}; }

struct ParseOptions {
  const Shape* keep = nullptr;  // null: everything
  // Values built (scalars and containers alike); an input that needs more is
  // refused. Skipped values do not count.
  size_t maxValues = SIZE_MAX;
  // A lone UTF-16 surrogate escape ("\ud800" without its pair) has no UTF-8
  // form and reads as U+FFFD. Set, it makes the input an error
  // (ParseError::loneSurrogate) when it lies in a string or member name that
  // is built, for readers that must keep a text exactly (an id to echo).
  bool refuseLoneSurrogates = false;
};

// Decodes exactly one JSON value (surrounding white space allowed). Invalid
// UTF-8, nesting deeper than kMaxDepth and trailing data are errors.
inline constexpr int kMaxDepth = 10000;
std::variant<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// What can still be read from text that parse() refuses: invalid UTF-8
// reads as U+FFFD, anything after the first value is ignored, and at a
// syntax error the containers begun are closed where they stand. Null when
// not even the start of a value could be read. For reports about damaged
// input, never for acting on it.
Value salvage(std::string_view text, const ParseOptions& options = {});
// Convenience: the value or nullopt.
std::optional<Value> tryParse(std::string_view text);

// Compact JSON: object keys sorted, record fields in order, "<", ">" and "&"
// unescaped, invalid UTF-8 written as U+FFFD, no trailing line end.
std::string marshal(const Value& v);
// Indented JSON for the helper's own files: each level indented by `indent`
// (" " or "  "), members after ": ", no trailing line end.
std::string marshalIndent(const Value& v, std::string_view indent);

// Shortest decimal text of a double as JSON writes it.
std::string formatDouble(double d);

}  // namespace lumivar::json
