// The storage of dynamic bindings: slot indices handed out to Binds, each context's
// array of bound values by slot, and the list that serves Binds without a slot.
#include "vm/dynamic.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "types/cons.h"

namespace vorn {

namespace {

// The list entry (Bind . value) of b in this context, innermost first, or null.
ConsCell* list_entry(const Interp* in, const Bind* b) {
  for (Value l = in->dynamic_bindings; l.tag == TAG_CONS; l = cdr(l)) {
    Value entry = car(l);
    if (car(entry).payload == address_of(b)) return record_of<ConsCell>(entry);
  }
  return nullptr;
}

// The array grows to hold slot, by doubling at least, with the new slots unbound. It
// never exceeds 1 GiB on either target (a 64-bit allocator would grant and the fill
// touch many gigabytes for a slot number no program reaches).
constexpr uint64_t DYNAMIC_SLOTS_MAX_BYTES = uint64_t(1) << 30;
[[nodiscard]] int grow_slots(Interp* in, uint32_t slot) {
  uint64_t count = uint64_t(in->dynamic_slot_count) * 2;
  if (count <= slot) count = uint64_t(slot) + 1;
  if (count * sizeof(Value) > DYNAMIC_SLOTS_MAX_BYTES) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  void* grown = std::realloc(in->dynamic_slots, size_t(count) * sizeof(Value));
  if (grown == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  in->dynamic_slots = static_cast<Value*>(grown);
  std::memset(in->dynamic_slots + in->dynamic_slot_count, 0, size_t(count - in->dynamic_slot_count) * sizeof(Value));
  in->dynamic_slot_count = uint32_t(count);
  return 0;
}

}  // namespace

Value dynamic_value_slow(const Interp* in, const Bind* b) {
  if (__atomic_load_n(&b->dynamic_slot, __ATOMIC_RELAXED) == DYNAMIC_NO_SLOT) {
    if (const ConsCell* e = list_entry(in, b)) return cons_cdr(e);
  }
  // A slot beyond this context's array was given for another context's binding.
  return b->values[NS_DYNAMIC];
}

void dynamic_set_value(Interp* in, Bind* b, Value v) {
  uint32_t slot = __atomic_load_n(&b->dynamic_slot, __ATOMIC_RELAXED);
  if (slot < in->dynamic_slot_count) {
    if (in->dynamic_slots[slot].tag != TAG_UNBOUND) {
      in->dynamic_slots[slot] = v;
      return;
    }
  } else if (slot == DYNAMIC_NO_SLOT) {
    if (ConsCell* e = list_entry(in, b)) {
      cons_set_cdr(e, v);
      return;
    }
  }
  b->values[NS_DYNAMIC] = v;
}

int dynamic_prepare(Interp* in, Bind* b) {
  uint32_t slot = __atomic_load_n(&b->dynamic_slot, __ATOMIC_ACQUIRE);
  if (slot == 0) {
    VmGlobals* vm = in->vm;
    SpinGuard guard(vm->binding_lock, in);
    slot = b->dynamic_slot;
    if (slot == 0) {
      slot = vm->dynamic_slots_given < vm->dynamic_slot_limit ? vm->dynamic_slots_given++ : DYNAMIC_NO_SLOT;
      __atomic_store_n(&b->dynamic_slot, slot, __ATOMIC_RELEASE);
    }
  }
  if (slot == DYNAMIC_NO_SLOT || slot < in->dynamic_slot_count) return 0;
  return grow_slots(in, slot);
}

void dynamic_reset(Interp* in) {
  if (in->dynamic_slots) std::memset(in->dynamic_slots, 0, size_t(in->dynamic_slot_count) * sizeof(Value));
  in->dynamic_bindings = NIL_VALUE;
  in->dynamic_let_base = 0;
}

}  // namespace vorn
