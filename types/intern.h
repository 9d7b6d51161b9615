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
