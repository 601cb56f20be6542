#pragma once
// The arena that holds the containers of one decoded document, and the
// access to a Value's storage that building them in place needs. Only the
// JSON sources use it.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "base/json.h"

namespace lumivar::json::detail {

// The largest input that parse() reads in place, on a copy of its own.
inline constexpr size_t kInPlaceLimit = 4 << 20;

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

}  // namespace lumivar::json::detail
