// The tagged Value every Lisp datum travels in, the heap tags, and the bit layout of
// the BlockHeader that starts every heap block. Relies on nothing but <cstdint>.
//
//  Value = { int32 tag, uint32 payload }  (8 bytes, tag word first)
//
//  tag  name                      kind       payload
//   0   TAG_UNBOUND               immediate  0 (no value)
//   1   TAG_NIL                   immediate  0 (nil and the empty list)
//   2   TAG_INTEGER               immediate  signed 32-bit integer
//   3   TAG_FLOAT                 immediate  IEEE single-precision bits
//   4   TAG_CHARACTER             immediate  code in the low 8 bits
//   5   TAG_BUILT_IN_CLASS        immediate  class bits
//   6   TAG_SPECIAL_OPERATOR      immediate  index 0..42
//   7   TAG_DEFINING_OPERATOR     immediate  index 0..9
//   8   TAG_PRIMITIVE_FUNCTION    immediate  index 0..186
//   9..15                         never produced
//  16..46                         heap       address of the block (heap tag = tag - 16)
//
//  BlockHeader (word 0 of every block):
//   bit 31     printing: visit mark of the printer's cycle guard
//   bit 30     reserved, always 0
//   bits 24-29 heap tag (value tag - 16)
//   bit 23     collector mark; its "marked" value alternates per collection
//   bit 22     IMMUTABLE: literal objects refuse destructive operations
//   bits 0-21  per-type flags
//
// Blocks are multiples of three 32-bit words (one cell, 12 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/abi.h"

#ifdef VORN_DEBUG
#include <cassert>
#define VORN_ASSERT(cond) assert(cond)
#else
#define VORN_ASSERT(cond) ((void)0)
#endif

namespace vorn {

static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "vorn is built for i386 or x86-64");
// The width of a native pointer in 32-bit words: 1 on i386, 2 on x86-64.
constexpr uint32_t POINTER_WORDS = sizeof(void*) / 4;

enum Tag : int32_t {
  TAG_UNBOUND = 0,
  TAG_NIL = 1,
  TAG_INTEGER = 2,
  TAG_FLOAT = 3,
  TAG_CHARACTER = 4,
  TAG_BUILT_IN_CLASS = 5,
  TAG_SPECIAL_OPERATOR = 6,
  TAG_DEFINING_OPERATOR = 7,
  TAG_PRIMITIVE_FUNCTION = 8,
  TAG_FIRST_HEAP = 16,
  TAG_FREE_CELL = 16,
  TAG_CONS = 17,
  TAG_STRING = 18,
  TAG_SYMBOL = 19,
  TAG_VECTOR = 20,
  TAG_ARRAY = 21,
  TAG_QUASIQUOTE = 22,
  TAG_UNQUOTE = 23,
  TAG_UNQUOTE_SPLICING = 24,
  TAG_STRING_STREAM = 25,
  TAG_FILE_STREAM = 26,
  TAG_CONDITION = 27,
  TAG_PACKAGE = 28,
  TAG_BIND = 29,
  TAG_BIND_LIST = 30,
  TAG_FOREIGN_OBJECT = 31,
  TAG_FUNCTION = 32,
  TAG_ENVIRONMENT = 33,
  TAG_LOCAL_FUNCTION = 34,
  TAG_STANDARD_CLASS = 35,
  TAG_GENERIC_FUNCTION = 36,
  TAG_METHOD = 37,
  TAG_EFFECTIVE_METHOD = 38,
  TAG_APPLICABLE_METHOD = 39,
  TAG_INSTANCE = 40,
  TAG_SLOT = 41,
  TAG_LIBRARY_FUNCTION = 42,
  TAG_DLL = 43,
  TAG_REFERENCE = 44,
  TAG_FOREIGN_CLASS = 45,
  TAG_CLASS_LAYOUT = 46,
  TAG_COUNT = 47,
};

// Heap tags are value tags minus 16; there are thirty-one of them.
constexpr int HEAP_TAG_COUNT = 31;
constexpr int heap_tag_of(Tag tag) { return tag - TAG_FIRST_HEAP; }

struct Value {
  int32_t tag;
  uint32_t payload;
};
static_assert(sizeof(Value) == 8);
static_assert(offsetof(Value, tag) == 0 && offsetof(Value, payload) == 4);

constexpr Value NIL_VALUE{TAG_NIL, 0};
constexpr Value UNBOUND_VALUE{TAG_UNBOUND, 0};

// ---- header bits --------------------------------------------------------------
constexpr uint32_t HDR_PRINTING = 1u << 31;
constexpr uint32_t HDR_RESERVED = 1u << 30;
constexpr int HDR_HEAP_TAG_SHIFT = 24;
constexpr uint32_t HDR_HEAP_TAG_MASK = 0x3Fu << HDR_HEAP_TAG_SHIFT;
constexpr int HDR_MARK_SHIFT = 23;
constexpr uint32_t HDR_MARK = 1u << HDR_MARK_SHIFT;
constexpr uint32_t HDR_IMMUTABLE = 1u << 22;
constexpr uint32_t HDR_TYPE_FLAGS = (1u << 22) - 1;

using BlockHeader = uint32_t;

constexpr int header_heap_tag(BlockHeader h) { return (h & HDR_HEAP_TAG_MASK) >> HDR_HEAP_TAG_SHIFT; }
constexpr BlockHeader header_with_heap_tag(BlockHeader h, int heap_tag) {
  return (h & ~HDR_HEAP_TAG_MASK) | (uint32_t(heap_tag) << HDR_HEAP_TAG_SHIFT);
}
constexpr uint32_t header_mark(BlockHeader h) { return (h >> HDR_MARK_SHIFT) & 1; }

inline BlockHeader* block_header(void* block) { return static_cast<BlockHeader*>(block); }
inline bool block_is_immutable(const void* block) {
  return (*static_cast<const BlockHeader*>(block) & HDR_IMMUTABLE) != 0;
}
inline void block_set_immutable(void* block) { *block_header(block) |= HDR_IMMUTABLE; }

// ---- value construction and access ------------------------------------------
constexpr bool value_is_heap(Value v) { return v.tag >= TAG_FIRST_HEAP; }
constexpr bool value_is_unbound(Value v) { return v.tag == TAG_UNBOUND; }
constexpr bool value_is_nil(Value v) { return v.tag == TAG_NIL; }
constexpr bool value_is(Value v, Tag tag) { return v.tag == tag; }
constexpr bool value_same(Value a, Value b) { return a.tag == b.tag && a.payload == b.payload; }

constexpr Value make_integer(int32_t i) { return Value{TAG_INTEGER, uint32_t(i)}; }
constexpr int32_t integer_of(Value v) { return int32_t(v.payload); }

inline Value make_float(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return Value{TAG_FLOAT, bits};
}
inline float float_of(Value v) {
  float f;
  std::memcpy(&f, &v.payload, 4);
  return f;
}

constexpr Value make_character(uint8_t c) { return Value{TAG_CHARACTER, c}; }
constexpr uint8_t character_of(Value v) { return uint8_t(v.payload & 0xFF); }

constexpr Value make_built_in_class(uint32_t bits) { return Value{TAG_BUILT_IN_CLASS, bits}; }
constexpr Value make_primitive(uint32_t index) { return Value{TAG_PRIMITIVE_FUNCTION, index}; }
constexpr Value make_special_operator(uint32_t index) { return Value{TAG_SPECIAL_OPERATOR, index}; }
constexpr Value make_defining_operator(uint32_t index) { return Value{TAG_DEFINING_OPERATOR, index}; }

// The 32-bit address of a heap block: every heap segment lies below 4 GiB.
inline uint32_t address_of(const void* p) {
  VORN_ASSERT(reinterpret_cast<uintptr_t>(p) <= 0xFFFFFFFFu);
  return uint32_t(reinterpret_cast<uintptr_t>(p));
}

// A pointer to a heap block as heap records hold it: its 32-bit address, so that
// records keep one word layout on both targets. Reads and writes like a T*.
template <class T>
class HeapRef {
 public:
  HeapRef() = default;
  HeapRef(T* p) : address_(address_of(p)) {}
  HeapRef& operator=(T* p) {
    address_ = address_of(p);
    return *this;
  }
  operator T*() const { return get(); }
  T* operator->() const { return get(); }
  T* get() const { return reinterpret_cast<T*>(uintptr_t(address_)); }
  // For bucket heads that readers walk without the writer's lock.
  T* load_acquire() const { return reinterpret_cast<T*>(uintptr_t(__atomic_load_n(&address_, __ATOMIC_ACQUIRE))); }
  void store_release(T* p) { __atomic_store_n(&address_, address_of(p), __ATOMIC_RELEASE); }

 private:
  uint32_t address_;
};
static_assert(sizeof(HeapRef<int>) == 4 && alignof(HeapRef<int>) == 4);

// A native pointer (a C library handle, a procedure, malloc'd memory) in a heap
// record: as wide as the target's pointers, but aligned to a word only, since records
// lie on 4-byte boundaries.
template <class P>
class NativeRef {
  static_assert(sizeof(P) == sizeof(void*));

 public:
  P get() const {
    P p;
    std::memcpy(&p, words_, sizeof p);
    return p;
  }
  void set(P p) { std::memcpy(words_, &p, sizeof p); }

 private:
  uint32_t words_[POINTER_WORDS];
};
static_assert(sizeof(NativeRef<void*>) == sizeof(void*) && alignof(NativeRef<void*>) == 4);

// A heap value for a record of known type; the record's header must carry the tag.
inline Value make_heap_value(Tag tag, const void* block) { return Value{tag, address_of(block)}; }

// The record a heap value points at. Debug builds check the tag.
template <class Record>
inline Record* record_of(Value v) {
  VORN_ASSERT(value_is_heap(v));
  return reinterpret_cast<Record*>(uintptr_t(v.payload));
}
template <class Record>
inline Record* record_of(Value v, Tag expected) {
  VORN_ASSERT(v.tag == expected);
  (void)expected;
  return reinterpret_cast<Record*>(uintptr_t(v.payload));
}

// {heap tag + 16, block}; a null block, or a heap tag of 30 or more, yields UNBOUND_VALUE.
inline Value value_from_block(const void* block) {
  if (block == nullptr) return UNBOUND_VALUE;
  int heap_tag = header_heap_tag(*static_cast<const BlockHeader*>(block));
  if (heap_tag >= HEAP_TAG_COUNT) return UNBOUND_VALUE;
  return Value{heap_tag + TAG_FIRST_HEAP, address_of(block)};
}

// The comparisons behind eq/eql and equal. value_equal walks lists iteratively and
// bounds its recursion into cars and elements (see value.cpp).
bool value_eql(Value a, Value b);
bool value_equal(Value a, Value b);
// value_equal for the equal primitive: passes the safe point (check_interrupt) every few
// thousand steps, so that comparing circular structures can be interrupted. -1 with the
// interrupt pending, else 0 with the answer in *out.
struct Interp;
[[nodiscard]] int value_equal_checked(Interp* in, Value a, Value b, bool* out);

}  // namespace vorn
