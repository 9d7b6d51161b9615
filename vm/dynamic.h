// Dynamic variables as one context sees them. A Bind that dynamic-let binds gets a
// VM-wide slot index once (Bind::dynamic_slot); each context keeps an array of values
// by that index (Interp::dynamic_slots), unbound where the name is not rebound in this
// context, so a read is one index and a context never sees another's bindings.
// dynamic-let swaps the new values into the slots and keeps the shadowed ones on the
// value stack until it restores them. When the VM's slots have run out, a Bind gets
// DYNAMIC_NO_SLOT and its bindings go on the context's list of (Bind . value) conses.
#pragma once

#include "core/interp.h"
#include "types/symbol.h"

namespace vorn {

constexpr uint32_t DYNAMIC_NO_SLOT = 0xFFFFFFFFu;

// The Bind of a dynamic variable's resolution: the first of the list (the package's
// own), or for a resolution that was empty when it was made, the one found now; null
// when there is none.
inline Bind* dynamic_bind_of(BindList* list) {
  if (const ConsCell* r = list->resolution) {
    Value first = cons_car(r);
    return first.tag == TAG_BIND ? record_of<Bind>(first) : nullptr;
  }
  return bind_lookup(list, NS_DYNAMIC, list->package);
}

// The binding of b outside this context's array: its list entry, the global value.
Value dynamic_value_slow(const Interp* in, const Bind* b);

// The innermost binding of b in this context, else b's global dynamic value (unbound
// when it has none).
inline Value dynamic_value(const Interp* in, const Bind* b) {
  uint32_t i = __atomic_load_n(&b->dynamic_slot, __ATOMIC_RELAXED);
  if (__builtin_expect(i < in->dynamic_slot_count, 1)) {
    Value v = in->dynamic_slots[i];
    return v.tag != TAG_UNBOUND ? v : b->values[NS_DYNAMIC];
  }
  return dynamic_value_slow(in, b);
}

// Stores into the innermost binding of b in this context, else into the global value.
void dynamic_set_value(Interp* in, Bind* b, Value v);

// Readies b for a dynamic-let in this context: gives it a slot if it has none and
// makes this context's array hold that slot. 0, or -1 with storage-exhausted (1).
[[nodiscard]] int dynamic_prepare(Interp* in, Bind* b);

// Makes every slot of this context unbound and empties its list (the top level's reset).
void dynamic_reset(Interp* in);

}  // namespace vorn
