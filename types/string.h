// Strings: header, size, length + 1 (counting the terminating NUL), the string-table
// chain word, then the bytes and a NUL, 16 bytes into the record.
#pragma once

#include "core/value.h"

namespace vorn {

struct Interp;

// Set on strings that sit in the VM's string table.
constexpr uint32_t STRING_INTERNED = 1u << 0;

struct StringObject {
  BlockHeader header;  // bit 22 immutable, STRING_INTERNED
  uint32_t size_words;
  uint32_t length_plus_one;
  HeapRef<StringObject> chain;  // next in the string-table bucket; null when not interned
};
static_assert(sizeof(StringObject) == 16);

inline char* string_bytes(StringObject* s) { return reinterpret_cast<char*>(s) + 16; }
inline const char* string_bytes(const StringObject* s) {
  return reinterpret_cast<const char*>(s) + 16;
}
inline uint32_t string_length(const StringObject* s) { return s->length_plus_one - 1; }
inline Value string_value(const StringObject* s) { return make_heap_value(TAG_STRING, s); }

}  // namespace vorn

namespace vorn {

// The largest record the string, vector and array constructors ask the heap for.
// Sizes are computed in 64 bits and compared with this before anything is
// allocated, so that no count can wrap into a small block.
constexpr uint64_t MAX_RECORD_BYTES = uint64_t(1) << 30;
constexpr bool record_bytes_fit(uint64_t bytes) { return bytes <= MAX_RECORD_BYTES; }
// Bytes of a string record holding n characters (header, size, length, chain, NUL).
constexpr uint64_t string_record_bytes(uint64_t n) { return n + 17; }

// An immutable, not interned string holding these bytes and a NUL. May allocate;
// signals cannot-create-string (3).
[[nodiscard]] int make_string_from_bytes(Interp* in, const char* bytes, uint32_t length, Value* out);
// A mutable string of n copies of fill. Sizes the heap cannot hold signal
// cannot-create-string. May allocate.
[[nodiscard]] int make_string(Interp* in, uint32_t n, uint8_t fill, Value* out);
[[nodiscard]] int string_char_at(Interp* in, Value s, int32_t i, Value* out);
[[nodiscard]] int string_set_char(Interp* in, Value s, int32_t i, uint8_t c);
bool string_equal(const StringObject* a, const StringObject* b);

}  // namespace vorn
