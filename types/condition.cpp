// Condition records: making them, copying one for re-signalling, and the namespace slot.
// Relies on the allocator and the predefined namespace symbols.
#include "types/condition.h"

#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "types/closure.h"

namespace vorn {

Value current_place(const Interp* in) {
  return in->current_closure ? make_heap_value(TAG_FUNCTION, in->current_closure) : UNBOUND_VALUE;
}

int make_condition(Interp* in, uint32_t class_bits, StringObject* name, Value a, Value b, Value continuation,
                   Value place, Value* out) {
  uint32_t depth = stack_depth(in);
  if (stack_push(in, name ? string_value(name) : UNBOUND_VALUE) || stack_push(in, a) || stack_push(in, b) ||
      stack_push(in, continuation) || stack_push(in, place)) {
    stack_set_depth(in, depth);
    return -1;
  }
  void* block = alloc_record(in, TAG_CONDITION, sizeof(Condition));
  // Read back after the allocation (the values stay where they are; the slots kept them
  // reachable).
  a = *stack_slot(in, depth + 2);
  b = *stack_slot(in, depth + 3);
  continuation = *stack_slot(in, depth + 4);
  place = *stack_slot(in, depth + 5);
  stack_set_depth(in, depth);
  if (block == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  Condition* c = static_cast<Condition*>(block);
  c->class_bits = class_bits;
  c->name = name;
  c->slot_a = a;
  c->slot_b = b;
  c->continuation = continuation.tag == TAG_NIL ? UNBOUND_VALUE : continuation;
  c->place = place;
  *out = condition_value(c);
  return 0;
}

void condition_set_namespace(Condition* c, int ns) { c->slot_b = namespace_symbol(ns); }

int copy_condition(Interp* in, Value original, Value continuation, Value* out) {
  const Condition* c = record_of<Condition>(original, TAG_CONDITION);
  uint32_t flags = c->header & CONDITION_FILE_REASON;
  // make_condition keeps the parts on the stack across its allocation.
  if (make_condition(in, c->class_bits, c->name, c->slot_a, c->slot_b, continuation, current_place(in), out) != 0)
    return -1;
  record_of<Condition>(*out)->header |= flags;
  return 0;
}

}  // namespace vorn
