// The VM-wide string and symbol intern tables: every name string and every symbol is
// unique, so names compare by record identity.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace vorn {

struct Interp;
struct VmGlobals;
struct StringObject;
struct Symbol;

// The intern tables start with this many buckets (a power of two) and double whenever
// they hold more entries than buckets, so a lookup meets about one entry.
constexpr uint32_t INTERN_TABLE_INITIAL_SIZE = 2048;

// Avalanche of a 32-bit word: every input bit moves about half the output bits.
constexpr uint32_t mix_word(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// The hash of every table keyed by text: FNV-1a over the bytes, then an avalanche, so
// that names differing only in their last byte (numbers converted to strings, say)
// spread over the whole table.
constexpr uint32_t text_hash(const char* text, uint32_t length) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < length; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
  return mix_word(h ^ length);
}
inline uint32_t text_hash(const char* text) {
  uint32_t length = 0;
  while (text[length]) ++length;
  return text_hash(text, length);
}
// The bucket of a hash in a table of n buckets (n a power of two).
constexpr uint32_t hash_bucket(uint32_t hash, uint32_t n) { return hash & (n - 1); }

// Called by the collector with every other context stopped, after marking and before
// any sweeping: unlinks every unmarked string and symbol from its table in one pass
// over the buckets, so the sweep reclaims them without searching a bucket. Never
// signals, never allocates.
void intern_drop_unmarked(Interp* collector, VmGlobals* vm);


}  // namespace vorn

namespace vorn {

// The unique string with these bytes (up to the NUL), created immutable and interned
// when absent. May allocate. Signals cannot-create-string (3) on failure.
[[nodiscard]] int intern_string(Interp* in, const char* text, StringObject** out);
// The interned string with these bytes, or null. Does not allocate.
StringObject* find_string(Interp* in, const char* text);
// The unique symbol with these components (a proper list of interned strings) and
// keyword flag. May allocate. Signals cannot-create-symbol (4), or system-error (9)
// for a component that is not a string.
[[nodiscard]] int intern_symbol(Interp* in, Value components, bool keyword, Symbol** out);
// Convenience: the one-component symbol of this text (interning the text first).
[[nodiscard]] int intern_symbol_text(Interp* in, const char* text, bool keyword, Symbol** out);
// A fresh generated symbol named #gN. May allocate.
[[nodiscard]] int make_gensym(Interp* in, Symbol** out);

}  // namespace vorn
