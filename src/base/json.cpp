/*
 * Implements the parts of a JSON Value that deal with ownership, change, lookup, number reading
 * and comparison. Arrays, objects and records sit behind shared pointers, so several values can
 * hold one container; set and the non-const accessors call detach first, which gives the value a
 * container of its own. Arrays and objects may also live in an Arena, recognised by their
 * allocator: own ties such a pointer to the arena's lifetime, takeNested leaves the container to
 * the arena, and detach copies it to the heap.
 */
#include "base/json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/json_arena.h"

namespace lumivar::json {

namespace detail {

void* allocate(Arena* arena, size_t bytes, size_t align) { return arena->allocate(bytes, align); }

Arena::~Arena() {
  // The containers themselves need no destructor: their memory is the
  // arena's and the values they hold are cleared here where they must be.
  for (Chunk* c = listed_; c; c = c->prev) {
    for (size_t i = 0; i < c->used; ++i) {
      // An item stands for either a value or a key; a null value pointer means that the key is
      // set. This pass runs before the blocks are released because it still touches what they
      // hold.
      if (c->items[i].value) {
        ValueAccess::clear(*c->items[i].value);
      } else {
        std::destroy_at(c->items[i].key);
      }
    }
  }
  while (blocks_) {
    Block* b = blocks_;
    // prev lies inside the block, so it is read before the block is deleted.
    blocks_ = b->prev;
    ::operator delete(b);
  }
}

}  // namespace detail

Value::Value(double d) {
  // JSON cannot express NaN or infinity, so for those v_ keeps its default, null.
  if (std::isfinite(d)) v_ = Number{formatDouble(d)};
}

namespace {
// These are positions in the variant, as in type(): 4 array, 5 object, 6 record. Reordering the
// alternatives means changing both places.
bool isContainer(size_t index) { return index >= 4 && index <= 6; }

template <class C>
bool inArena(const std::shared_ptr<C>& p) {
  return p && p->get_allocator().arena() != nullptr;
}
}  // namespace

void Value::own() {
  auto adopt = [](auto& p) {
    // A pointer with a target but a use count of 0 owns nothing and leads into an arena. It is
    // rebuilt to share ownership of the arena while pointing at the same container, which keeps
    // that memory alive. shared_from_this requires the arena to be held by a shared_ptr already.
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

// Unwinds nesting with a loop, so that a very deep document does not use up the stack through
// nested destructors. For [[[1]]], the outer array hands over [[1]], which hands over [1], which
// adds nothing, and pending runs empty.
void Value::takeApart() {
  std::vector<Value> pending;
  takeNested(pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    v.takeNested(pending);
  }
}

// Moves out the nested containers of a container that this value alone holds. With a use count
// above 1 it is left whole, since emptying it would change what the other holders see.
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
  // The test is != 1 rather than > 1 so that a pointer with a count of 0, which owns nothing, is
  // copied too.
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
  // The pointer is fetched after detach, which may have replaced the container. One obtained
  // earlier from the const form can still lead to the old container.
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
    // A record is searched from the front and the first match counts. A value that is neither
    // object nor record gives nullptr, just like a missing key.
    for (const auto& [k, v] : *r) {
      if (k == key) return &v;
    }
  }
  return nullptr;
}

Value& Value::set(std::string key, Value v) {
  // Null becomes an empty object, so a document can be built up from a default value.
  if (isNull()) v_ = std::make_shared<Object>();
  detach();
  if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_)) {
    return (**o).insert_or_assign(std::move(key), std::move(v)).first->second;
  }
  if (auto* r = std::get_if<std::shared_ptr<Record>>(&v_)) {
    // A known key is overwritten in its place and a new one goes to the end, so the record's order
    // is kept.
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
  // strtod does not reset errno on success, so an old ERANGE would otherwise be taken for this
  // call's.
  errno = 0;
  double d = std::strtod(begin, &end);
  if (end == begin || *end != '\0') return std::nullopt;
  // ERANGE is also set on underflow, so infinity is required as well: "1e400" gives nullopt, while
  // "1e-400" is returned as the tiny or zero result.
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool operator==(const Value& a, const Value& b) {
  // With the types equal, each dereference below finds the alternative it expects. An object and a
  // record with the same pairs are unequal. Both arguments are const, so the const accessors are
  // chosen and comparing does not detach anything.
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

}  // namespace lumivar::json
