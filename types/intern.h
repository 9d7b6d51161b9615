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

constexpr uint32_t INTERN_TABLE_SIZE = 2003;

// h = 0; for each byte b (unsigned): h = (h + b) << 1, wrapping in 32 bits.
inline int32_t name_hash(const char* text) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) h = (h + *p) << 1;
  return int32_t(h);
}
// ((h / 13) with signed division, as unsigned) modulo n.
inline uint32_t name_bucket(const char* text, uint32_t n) {
  return uint32_t(name_hash(text) / 13) % n;
}

// Reclamation hooks called by the sweep: unlink an unreachable string or symbol from
// its table under the table's lock. A lookup may have marked it live meanwhile; then
// it stays and the result is false. Never signal.
bool intern_forget_string(Interp* in, StringObject* s);
bool intern_forget_symbol(Interp* in, Symbol* s);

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
