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
  StringObject* chain;  // next in the string-table bucket; null when not interned
};
static_assert(sizeof(StringObject) == 16);

inline char* string_bytes(StringObject* s) { return reinterpret_cast<char*>(s) + 16; }
inline const char* string_bytes(const StringObject* s) {
  return reinterpret_cast<const char*>(s) + 16;
}
inline uint32_t string_length(const StringObject* s) { return s->length_plus_one - 1; }
inline Value string_value(const StringObject* s) { return make_heap_value(TAG_STRING, s); }

}  // namespace vorn
